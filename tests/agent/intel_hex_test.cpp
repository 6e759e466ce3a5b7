#include "intel_hex.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace quorvane;

namespace {

// Records with their checksums worked out by hand.
const std::string vectors = ":100000000C9434000C943E000C9434000C943E008C";
// The data bytes 0 to 15 add up to 0x78; with length 0x10 and address byte 0x10 the sum is 0x98,
// so the checksum is 0x100 - 0x98 = 0x68. The mismatch case below reuses this record with 0x69.
const std::string counting = ":10001000000102030405060708090A0B0C0D0E0F68";
const std::string end = ":00000001FF";
const std::string linear_0 = ":020000040000FA";
// The two data bytes are the upper half of a 32-bit address, so later records start from 0x0001 <<
// 16 = 0x10000, beyond the flash.
const std::string linear_1 = ":020000040001F9";
// A segment value counts in units of 16 bytes: 0x0700 * 16 = 0x7000.
const std::string segment_0700 = ":020000020700F5";  // base 0x7000
const std::string segment_0800 = ":020000020800F4";  // base 0x8000
// Fits the flash by itself, and still does after segment_0700: 0x7000 + 0x0FF0 = 0x7FF0, so its
// last byte lands on 0x7FFF.
const std::string at_0ff0 = ":100FF000000102030405060708090A0B0C0D0E0F79";
const std::string last_16 = ":107FF000000102030405060708090A0B0C0D0E0F09";  // 0x7FF0-0x7FFF
// Starts inside the flash at 0x7FF8, but its ninth byte would be at 0x8000. The expected message
// names that first byte outside, not the start of the record.
const std::string across_end = ":107FF800000102030405060708090A0B0C0D0E0F01";
const std::string at_8000 = ":01800000017E";
// Start address records hold no flash contents; an image containing one is still accepted.
const std::string start_linear = ":0400000500000000F7";
const std::string start_segment = ":0400000300000000F9";

// The line end follows the last record too, so cases without one append their text by hand. An
// empty string in the list becomes a blank line, which still counts in the line numbers.
std::string lines(std::initializer_list<std::string> records, const std::string& eol = "\n") {
    std::string text;
    for (const auto& record : records) text += record + eol;
    return text;
}

// A full flash in 16-byte records, as avr-objcopy writes a large image.
std::string full_flash_image() {
    std::string text;
    for (unsigned address = 0; address < FLASH_SIZE; address += 16) {
        unsigned sum = 16 + (address >> 8) + (address & 0xff);
        char record[64];
        int n = std::snprintf(record, sizeof record, ":10%04X00", address);
        for (unsigned i = 0; i < 16; ++i) {
            const unsigned byte = (address / 16 + i) & 0xff;
            sum += byte;
            n += std::snprintf(record + n, sizeof record - n, "%02X", byte);
        }
        std::snprintf(record + n, sizeof record - n, "%02X\n", (0x100 - (sum & 0xff)) & 0xff);
        text += record;
    }
    return text + end + "\n";
}

TEST(IntelHex, AcceptsImagesAvrdudeWritesToTheFlash) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"two data records", lines({vectors, counting, end})},
        {"CRLF", lines({vectors, counting, end}, "\r\n")},
        {"no line end after the last record", vectors + "\n" + end},
        {"blank lines anywhere", "\n" + vectors + "\r\n\n  \t\n" + end + "\n\r\n\n"},
        {"lower-case digits", lines({":100000000c9434000c943e000c9434000c943e008c", end})},
        {"extended linear address 0", lines({linear_0, vectors, start_linear, end})},
        {"segment address up to the last byte", lines({segment_0700, at_0ff0, end})},
        {"last byte of the flash", lines({last_16, start_segment, end})},
        {"empty data record", lines({":0000000000", vectors, end})},
        {"full 32 KiB", full_flash_image()},
    };
    // The cases share one assertion, so the name is what tells which of them failed.
    for (const auto& c : cases) EXPECT_EQ(intel_hex_fault(c.text), std::nullopt) << c.name;
}

TEST(IntelHex, AcceptsTheBundledFirmware) {
    // Binary mode keeps the line ends as they are in the file, so the checker sees the same bytes
    // on every platform.
    std::ifstream file(FIRMWARE_HEX, std::ios::binary);
    ASSERT_TRUE(file) << FIRMWARE_HEX;
    std::ostringstream text;
    text << file.rdbuf();
    // A floor on the size, so that a nearly empty file cannot pass as the firmware.
    ASSERT_GT(text.str().size(), 1000u);
    EXPECT_EQ(intel_hex_fault(text.str()), std::nullopt);
}

TEST(IntelHex, RefusesWithAReasonNamingTheLine) {
    const struct {
        const char* name;
        // Where a case is about length, type or address, the checksum is correct, so that a
        // mismatch cannot be the reason for the refusal. A new case needs its checksum worked out
        // again.
        std::string text;
        std::string reason;
    } cases[] = {
        {"nothing", "", "the image is empty"},
        {"only blank lines", "\n\r\n \t\n", "the image is empty"},
        {"end only", lines({end}), "no data records"},
        {"end only, CRLF", lines({"", end}, "\r\n"), "no data records"},
        {"empty data records only", lines({":0000000000", end}), "no data records"},
        {"no end", lines({vectors, counting}), "no end-of-file record"},
        {"bad checksum", lines({vectors, "", ":10001000000102030405060708090A0B0C0D0E0F69", end}),
         "line 3: checksum mismatch (0x69 given, 0x68 expected)"},
        {"odd number of digits",
         lines({vectors, ":10001000000102030405060708090A0B0C0D0E0F6", end}),
         "line 2: an odd number of hex digits"},
        {"not hex", lines({vectors, ":10001000000102030405060708090A0B0C0D0EG068", end}),
         "line 2: 'G' is not a hex digit (column 40)"},
        {"blank inside", lines({":10000000 0C9434000C943E000C9434000C943E008C", end}),
         "line 1: ' ' is not a hex digit (column 10)"},
        {"non-ASCII", lines({vectors, "\xc3\xa9", end}),
         "line 2: a record starts with ':', not byte 0xC3"},
        {"non-ASCII in a record", lines({":10\xc3\xa9"}),
         "line 1: byte 0xC3 is not a hex digit (column 4)"},
        {"lone carriage return", vectors + "\r" + end + "\n",
         "line 1: byte 0x0D is not a hex digit (column 44)"},
        {"no colon", lines({vectors.substr(1), end}), "line 1: a record starts with ':', not '1'"},
        {"too short", lines({":00000001", end}), "line 1: too short for a record"},
        {"length field too large", lines({":10000000000102030405060708090A0B0C0D0E87", end}),
         "line 1: the length field says 16 data bytes, the record holds 15"},
        {"length field too small", lines({":0F0000000C9434000C943E000C9434000C943E008D", end}),
         "line 1: the length field says 15 data bytes, the record holds 16"},
        {"unknown record type", lines({vectors, ":020000060000F8", end}),
         "line 2: unknown record type 0x06"},
        {"end-of-file record with data", lines({vectors, ":01000001AA54"}),
         "line 2: a type 0x01 record holds 0 data bytes, not 1"},
        {"short extended address", lines({":0100000401FA", vectors, end}),
         "line 1: a type 0x04 record holds 2 data bytes, not 1"},
        {"data beyond 0x7FFF", lines({vectors, counting, "", "", "", "", at_8000, end}),
         "line 7: address 0x8000 is outside the 32 KiB flash"},
        {"record running past 0x7FFF", lines({across_end, end}),
         "line 1: address 0x8000 is outside the 32 KiB flash"},
        {"extended linear address", lines({vectors, linear_1, vectors, end}),
         "line 3: address 0x10000 is outside the 32 KiB flash"},
        {"extended segment address", lines({segment_0800, vectors, end}),
         "line 2: address 0x8000 is outside the 32 KiB flash"},
        {"segment address running past 0x7FFF",
         lines({segment_0700, ":100FF800000102030405060708090A0B0C0D0E0F71", end}),
         "line 2: address 0x8000 is outside the 32 KiB flash"},
        {"data after the end", lines({vectors, end, counting}),
         "line 3: text after the end-of-file record"},
        {"second end", lines({vectors, end, "", end}), "line 4: text after the end-of-file record"},
        {"text after the end", lines({vectors, end}) + "trailing",
         "line 3: text after the end-of-file record"},
    };
    for (const auto& c : cases) EXPECT_EQ(intel_hex_fault(c.text), c.reason) << c.name;
}

}  // namespace
