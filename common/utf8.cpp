/*
 * Turns arbitrary bytes into valid UTF-8, one code point at a time. The sanitizing loop and the
 * decoder share a position, which the decoder moves past whatever it consumed. Well-formed slices
 * are copied unchanged; each ill-formed one becomes a single U+FFFD.
 */
#include "utf8.hpp"

namespace quorvane {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_continuation(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return c >= lo && c <= hi;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

char32_t next_code_point(std::string_view bytes, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Read unchecked, so pos must be below bytes.size(). Consuming the lead up front makes each
    // call advance, even on bad input.
    const unsigned char lead = byte(pos++);
    if (lead < 0x80) return lead;

    int length = 0;
    char32_t cp = 0;
    // The allowed range of the second byte excludes overlongs and surrogates.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms, so they fall through to the replacement.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return REPLACEMENT;
    }

    for (int i = 1; i < length; ++i) {
        // The offending byte is not consumed and gets decoded afresh: E2 82 41 yields U+FFFD, then
        // "A".
        if (pos >= bytes.size() ||
            !is_continuation(byte(pos), i == 1 ? lo : 0x80, i == 1 ? hi : 0xBF)) {
            return REPLACEMENT;
        }
        // Each tail byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (byte(pos++) & 0x3F);
    }
    return cp;
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        const char32_t cp = next_code_point(bytes, pos);
        // A genuine U+FFFD in the input decodes to the same value as an error; the consumed bytes
        // tell them apart.
        if (cp == REPLACEMENT && bytes.substr(start, pos - start) != "\xEF\xBF\xBD") {
            append_utf8(out, REPLACEMENT);
        } else {
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

}  // namespace quorvane
