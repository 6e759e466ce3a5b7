/*
 * Checks that a text is complete Intel HEX whose data fits the flash, and returns the first fault
 * in words, or nothing. intel_hex_fault takes one line at a time: it decodes the digits into
 * bytes, tests length and checksum, and only then looks at the type and the address. From record
 * to record it carries the base address and three flags, which the tests after the loop use to
 * tell an empty, a dataless and a cut-off image apart.
 */
#include "intel_hex.hpp"

#include <vector>

namespace quorvane {

namespace {

enum RecordType : std::uint8_t {
    data = 0x00,
    end_of_file = 0x01,
    extended_segment_address = 0x02,
    start_segment_address = 0x03,
    extended_linear_address = 0x04,
    start_linear_address = 0x05,
};

// Length, two address bytes, type and checksum.
constexpr std::size_t RECORD_OVERHEAD = 5;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "0x" and at least `digits` upper-case digits.
std::string hex(std::uint64_t value, int digits) {
    std::string text;
    // Goes on while value bits are left or digits are still owed: 5 with two digits gives "0x05",
    // and 0x12345 with four keeps all five.
    for (; value != 0 || digits > 0; value >>= 4, --digits) {
        text.insert(text.begin(), "0123456789ABCDEF"[value & 0xf]);
    }
    return "0x" + text;
}

// A byte as the user can recognise it; other bytes by their value, since the
// text may be anything (and the reason goes out as JSON).
std::string describe(char c) {
    // Where char is signed, a byte such as 0xC4 is negative and would widen to a huge number in
    // hex().
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) return std::string("'") + c + "'";
    return "byte " + hex(byte, 2);
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

// The extra bytes each known record type carries; none for unknown types.
std::optional<std::size_t> fixed_length(std::uint8_t type) {
    // Data records are not listed because their length varies; the caller deals with them before
    // it asks.
    switch (type) {
        case end_of_file:
            return 0;
        case extended_segment_address:
        case extended_linear_address:
            return 2;
        case start_segment_address:
        case start_linear_address:
            return 4;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> intel_hex_fault(std::string_view text) {
    std::uint64_t base = 0;  // from the last extended address record
    bool any_record = false;
    bool any_data = false;
    bool ended = false;
    std::vector<std::uint8_t> bytes;
    std::size_t number = 0;
    for (std::size_t next = 0; next < text.size();) {
        const std::size_t end = text.find('\n', next);
        std::string_view line =
            text.substr(next, end == std::string_view::npos ? std::string_view::npos : end - next);
        // A last line without a newline runs to the end of the text, and this then ends the loop.
        next = end == std::string_view::npos ? text.size() : end + 1;
        ++number;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto fault = [number](const std::string& what) {
            return "line " + std::to_string(number) + ": " + what;
        };

        // Tested before `ended`, so blank lines after the end-of-file record are accepted.
        if (is_blank(line)) continue;
        if (ended) return fault("text after the end-of-file record");
        if (line.front() != ':') return fault("a record starts with ':', not " + describe(line[0]));
        line.remove_prefix(1);
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (hex_value(line[i]) < 0) {
                // The colon is already cut off and columns count from 1, so index 0 is column 2.
                return fault(describe(line[i]) + " is not a hex digit (column " +
                             std::to_string(i + 2) + ")");
            }
        }
        // The loop below reads digits in pairs and would run past the end of an odd line.
        if (line.size() % 2 != 0) return fault("an odd number of hex digits");
        bytes.clear();
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < line.size(); i += 2) {
            const auto byte =
                static_cast<std::uint8_t>(hex_value(line[i]) * 16 + hex_value(line[i + 1]));
            bytes.push_back(byte);
            sum = static_cast<std::uint8_t>(sum + byte);
        }
        // Must come before the length test: with fewer bytes the subtraction there would wrap
        // around to a huge number.
        if (bytes.size() < RECORD_OVERHEAD) return fault("too short for a record");
        const std::size_t length = bytes[0];
        if (bytes.size() - RECORD_OVERHEAD != length) {
            return fault("the length field says " + std::to_string(length) +
                         " data bytes, the record holds " +
                         std::to_string(bytes.size() - RECORD_OVERHEAD));
        }
        // The checksum byte brings the sum of a whole record to 0 modulo 256: in ":00000001FF",
        // 0x01 + 0xFF is 0x100. With FE at the end the sum is 0xFF, and 0xFE - 0xFF wraps to the
        // expected 0xFF.
        if (sum != 0) {
            const auto given = bytes.back();
            const auto expected = static_cast<std::uint8_t>(given - sum);
            return fault("checksum mismatch (" + hex(given, 2) + " given, " + hex(expected, 2) +
                         " expected)");
        }

        any_record = true;
        const std::uint8_t type = bytes[3];
        const std::uint64_t offset = bytes[1] * 256u + bytes[2];
        if (type == data) {
            // An empty data record writes nothing, so its address is not tested and it does not
            // count as data.
            if (length == 0) continue;
            const std::uint64_t first = base + offset;
            if (first + length > FLASH_SIZE) {
                // Names the first address outside, not the start of the record: 16 bytes at 0x7FF8
                // run past 32 KiB, and 0x8000 is reported.
                return fault("address " + hex(first < FLASH_SIZE ? FLASH_SIZE : first, 4) +
                             " is outside the 32 KiB flash");
            }
            any_data = true;
            continue;
        }
        const auto expected_length = fixed_length(type);
        if (!expected_length) return fault("unknown record type " + hex(type, 2));
        if (length != *expected_length) {
            return fault("a type " + hex(type, 2) + " record holds " +
                         std::to_string(*expected_length) + " data bytes, not " +
                         std::to_string(length));
        }
        if (type == end_of_file) ended = true;
        // The length test above makes sure both bytes exist; an end-of-file record has none and
        // gives 0.
        const std::uint64_t value = length >= 2 ? bytes[4] * 256u + bytes[5] : 0;
        // Either record replaces the base instead of adding to it. A segment counts in steps of 16
        // bytes, a linear address gives the upper 16 bits: segment 0x1000 and linear 0x0001 both
        // give 0x10000.
        if (type == extended_segment_address) base = value << 4;
        if (type == extended_linear_address) base = value << 16;
    }
    if (!any_record) return "the image is empty";
    if (!any_data) return "no data records";
    if (!ended) return "no end-of-file record";
    return std::nullopt;
}

}  // namespace quorvane
