// The TM1638 model and the HEX reader without a simulated core.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "ihex.hpp"
#include "tm1638_model.hpp"

namespace {

using vboard::Tm1638Model;

// Drives the bus the way the datasheet describes: LSB first, latched on CLK rising.
void send(Tm1638Model& m, std::initializer_list<uint8_t> bytes) {
    // One low strobe spans the whole transfer, so the first byte is the command and the bytes
    // after it are its data. Raising the strobe ends the transfer, and the next call begins with a
    // new command.
    m.strobe(false);
    for (uint8_t b : bytes) {
        for (int i = 0; i < 8; i++) {
            m.clock(false, false);
            m.clock(true, (b >> i) & 1);
        }
    }
    m.strobe(true);
}

// Sends the key-read command 0x42 and, with the strobe still low, clocks in 32 bits, the first
// landing in bit 0. The model must offer a bit on each falling edge and nothing on the rising one.
uint32_t read_scan(Tm1638Model& m) {
    m.strobe(false);
    for (int i = 0; i < 8; i++) {
        m.clock(false, false);
        m.clock(true, (0x42 >> i) & 1);
    }
    uint32_t scan = 0;
    for (int i = 0; i < 32; i++) {
        std::optional<bool> bit = m.clock(false, true);
        EXPECT_TRUE(bit.has_value());
        if (bit.value_or(false)) scan |= 1u << i;
        EXPECT_FALSE(m.clock(true, true).has_value());
    }
    m.strobe(true);
    return scan;
}

TEST(Tm1638Model, WritesDisplayRamWithAutoIncrementAndFixedAddress) {
    Tm1638Model m;
    send(m, {0x40});
    // Even addresses hold segments, odd ones LEDs: from address 0 these five bytes fill digits 0
    // to 2 and light LED 0 but not LED 1. With address 15 written below, leds() is 0x81.
    send(m, {0xC0, 0x76, 0x01, 0x79, 0x00, 0x38});
    send(m, {0x44});
    send(m, {0xCF, 0x01});  // LED 7 alone
    EXPECT_FALSE(m.display_on());
    send(m, {0x8A});
    EXPECT_TRUE(m.display_on());
    EXPECT_EQ(m.brightness(), 2);
    EXPECT_EQ(m.segments(), (std::array<uint8_t, 8>{0x76, 0x79, 0x38, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m.leds(), 0x81);
    m.reset();
    EXPECT_EQ(m.segments(), (std::array<uint8_t, 8>{}));
    EXPECT_FALSE(m.display_on());
}

TEST(Tm1638Model, KeyScanPlacesKeysInTheDatasheetBits) {
    Tm1638Model m;
    EXPECT_EQ(read_scan(m), 0u);
    // Key k belongs at bit 8 * (k % 4) + 4 * (k / 4), so key 7 gives 24 + 4 = 28.
    const struct {
        int key;
        uint32_t bit;
    } cases[] = {{0, 1u << 0}, {3, 1u << 24}, {4, 1u << 4}, {7, 1u << 28}};
    for (const auto& c : cases) {
        m.set_key(c.key, true);
        EXPECT_EQ(read_scan(m), c.bit) << "key " << c.key;
        m.set_key(c.key, false);
    }
    // Key numbers outside 0 to 7 must leave the scan empty.
    m.set_key(8, true);
    m.set_key(-1, true);
    EXPECT_EQ(read_scan(m), 0u);
}

TEST(Tm1638Model, AStrobeEdgeAbandonsAPartialByte) {
    Tm1638Model m;
    send(m, {0x8F});
    m.strobe(false);
    // Were these five ones kept, the three low zero bits of 0xC0 would complete them to 0x1F and
    // shift every later bit.
    for (int i = 0; i < 5; i++) {
        m.clock(false, false);
        m.clock(true, true);
    }
    m.strobe(true);
    send(m, {0xC0, 0x3F});
    EXPECT_EQ(m.segments()[0], 0x3F);
    EXPECT_TRUE(m.display_on());
}

TEST(SegmentsToText, ReadsDigitsLettersAndPoints) {
    // 0xE6 is 0x66 plus the point bit 0x80 and yields two characters. A point alone gets a space
    // before it, and 0x49 has no character, so it reads as #.
    EXPECT_EQ(vboard::segments_to_text({0x76, 0x10, 0x00, 0xE6, 0x5B, 0x80, 0x49, 0x00}),
              "Hi 4.2 .# ");
}

std::string write_temp(const std::string& text) {
    char path[] = "/tmp/vboard-hex-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // The stream takes over the descriptor, so fclose closes both.
    std::FILE* f = fdopen(fd, "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
}

TEST(ReadIhex, ReadsDataWithExtendedAddresses) {
    const std::string path = write_temp(
        ":020000021000EC\n"
        ":0300000001020FEB\n"
        ":00000001FF\n");
    // Segment 0x1000 times 16 puts the data at 0x10000, below the limit of 0x10010.
    const auto chunks = vboard::read_ihex(path, 0x10010);
    std::remove(path.c_str());
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].address, 0x10000u);
    EXPECT_EQ(chunks[0].bytes, (std::vector<uint8_t>{0x01, 0x02, 0x0F}));
}

TEST(ReadIhex, RejectsBrokenFiles) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {":0300000001020FEC\n:00000001FF\n", ":1: checksum mismatch"},
        {":03000000010GEB\n", ":1: "},
        {":0300000001020FEB\n", "no end-of-file record"},
        {":0300000001020F\n", ":1: "},
        {":020000021000EC\n:0300000001020FEB\n:00000001FF\n", ":2: data beyond flash end"},
        {"garbage\n", ":1: not an Intel HEX record"},
    };
    // Where the expected text is only ":1: ", just the reported line number is checked, not the
    // wording.
    for (const auto& c : cases) {
        const std::string path = write_temp(c.text);
        try {
            vboard::read_ihex(path, 0x8000);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        std::remove(path.c_str());
    }
    EXPECT_THROW(vboard::read_ihex("/nonexistent/x.hex", 0x8000), std::runtime_error);
}

}  // namespace
