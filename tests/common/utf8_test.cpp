/*
 * Checks that sanitize_utf8 keeps well-formed text byte for byte and replaces broken sequences
 * with U+FFFD, comparing each result with the exact bytes expected.
 */
#include <gtest/gtest.h>

#include <string>

#include "utf8.hpp"

namespace {

using quorvane::sanitize_utf8;

// Expected texts are what Python's bytes.decode("utf-8", "replace") makes of
// the same bytes: frontends compare against that count of U+FFFD.
TEST(SanitizeUtf8, OneReplacementPerMaximalIllFormedSubsequence) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // A cut-off but so far valid start counts once: E2 80 gives one replacement. In E0 80 80 the
    // second byte may not follow the first, so each byte counts alone and gives three. "mixed" has
    // four: E2 82, C3, F0 and the stray 8C, with each "(" kept. The NUL row passes its length,
    // since a plain literal would end at the NUL.
    const Case cases[] = {
        {"ascii", "Address in use", "Address in use"},
        {"valid multibyte", "Starting\xE2\x80\xA6 \xF0\x9F\x98\x80",
         "Starting\xE2\x80\xA6 \xF0\x9F\x98\x80"},
        {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"replacement character kept", fffd, fffd},
        {"stray continuation", "a\x80z", "a" + fffd + "z"},
        {"truncated 3-byte at end", "a\xE2\x80", "a" + fffd},
        {"truncated 4-byte at end", "\xF0\x9F\x98", fffd},
        {"truncated before ASCII", "\xC3(", fffd + "("},
        {"truncated between valid", "\xE2\x80\xA6\xE2", "\xE2\x80\xA6" + fffd},
        {"overlong 2-byte", "\xC0\xAF", fffd + fffd},
        {"overlong 3-byte", "\xE0\x80\x80", fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"never a lead byte", "\xF5\xFF\xFE", fffd + fffd + fffd},
        {"five-byte form", "\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
        {"mixed", "\xE2\x82\xC3\x28\xF0\x28\x8C\x28", fffd + fffd + "(" + fffd + "(" + fffd + "("},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_utf8(c.bytes), c.expected) << c.name;
    }
}

}  // namespace
