/*
 * Turns pin edges into command and data bytes, and keeps the display memory and key state those
 * bytes act on. A falling strobe opens a transaction whose first byte is decoded as a command;
 * later bytes go to RAM, unless the command asked for keys, in which case clock edges shift a key
 * snapshot out. Address and addressing mode outlast the strobe, so one transaction can set them
 * for the next. The display getters decode RAM on demand, whether or not the display is on.
 */
#include "tm1638_model.hpp"

namespace vboard {

// The member defaults leave strobe and clock high, and held keys are released too.
void Tm1638Model::reset() {
    *this = Tm1638Model{};
}

void Tm1638Model::strobe(bool level) {
    if (level == strobe_) return;
    strobe_ = level;
    // Any strobe edge ends what went before; a falling one starts a command.
    reading_ = false;
    bits_ = 0;
    shift_ = 0;
    first_byte_ = !level;
}

std::optional<bool> Tm1638Model::clock(bool level, bool dio) {
    if (level == clock_) return std::nullopt;
    // Tracked even while the strobe is high, so the next transaction compares against the true
    // level.
    clock_ = level;
    if (strobe_) return std::nullopt;
    if (reading_) {
        // Key data goes out LSB first, each bit after a falling edge.
        if (level || bits_ >= 32) return std::nullopt;
        return ((scan_ >> bits_++) & 1u) != 0;
    }
    if (!level) return std::nullopt;
    // Bits enter at the top and move down, so after eight rising edges the first one received is
    // bit 0.
    shift_ = static_cast<uint8_t>((shift_ >> 1) | (dio ? 0x80 : 0));
    if (++bits_ == 8) {
        // Cleared before take_byte(), because a read command reuses bits_ as the index into scan_.
        bits_ = 0;
        take_byte(shift_);
    }
    return std::nullopt;
}

void Tm1638Model::take_byte(uint8_t b) {
    if (!first_byte_) {
        ram_[address_] = b;
        // Address 15 wraps to 0.
        if (!fixed_address_) address_ = (address_ + 1) & 0x0F;
        return;
    }
    first_byte_ = false;
    switch (b & 0xC0) {
        case 0x40:  // data command
            fixed_address_ = (b & 0x04) != 0;
            if ((b & 0x03) == 0x02) {
                reading_ = true;
                // A snapshot: key changes during the read show up only after another read command.
                scan_ = key_scan();
            }
            break;
        case 0x80:  // display control
            display_on_ = (b & 0x08) != 0;
            brightness_ = b & 0x07;
            break;
        case 0xC0:  // address, then data bytes follow under the same strobe
            address_ = b & 0x0F;
            break;
        default:
            break;
    }
}

uint32_t Tm1638Model::key_scan() const {
    // Scan byte i holds key i in bit 0 and key i + 4 in bit 4.
    uint32_t scan = 0;
    for (int k = 0; k < 8; k++) {
        // Key 5 gives 1 * 8 + 1 * 4, so bit 12.
        if (keys_ & (1u << k)) scan |= 1u << ((k % 4) * 8 + (k / 4) * 4);
    }
    return scan;
}

void Tm1638Model::set_key(int key, bool pressed) {
    if (key < 0 || key > 7) return;
    const auto bit = static_cast<uint8_t>(1u << key);
    keys_ = pressed ? static_cast<uint8_t>(keys_ | bit) : static_cast<uint8_t>(keys_ & ~bit);
}

std::array<uint8_t, 8> Tm1638Model::segments() const {
    std::array<uint8_t, 8> s{};
    // Even addresses hold digits, odd ones LEDs: digit 3 is at 6, LED 3 at 7.
    for (size_t i = 0; i < s.size(); i++) s[i] = ram_[2 * i];
    return s;
}

uint8_t Tm1638Model::leds() const {
    uint8_t l = 0;
    for (int i = 0; i < 8; i++) {
        if (ram_[2 * i + 1] & 1) l = static_cast<uint8_t>(l | (1u << i));
    }
    return l;
}

namespace {

struct Glyph {
    uint8_t pattern;
    char ch;
};

// Earlier entries win where a pattern has several readings.
constexpr Glyph GLYPHS[] = {
    {0x00, ' '}, {0x3F, '0'}, {0x06, '1'}, {0x5B, '2'}, {0x4F, '3'}, {0x66, '4'}, {0x6D, '5'},
    {0x7D, '6'}, {0x07, '7'}, {0x7F, '8'}, {0x6F, '9'}, {0x77, 'A'}, {0x7C, 'b'}, {0x39, 'C'},
    {0x58, 'c'}, {0x5E, 'd'}, {0x79, 'E'}, {0x71, 'F'}, {0x3D, 'G'}, {0x76, 'H'}, {0x74, 'h'},
    {0x30, 'I'}, {0x10, 'i'}, {0x1E, 'J'}, {0x38, 'L'}, {0x54, 'n'}, {0x5C, 'o'}, {0x73, 'P'},
    {0x67, 'q'}, {0x50, 'r'}, {0x78, 't'}, {0x3E, 'U'}, {0x1C, 'u'}, {0x6E, 'Y'}, {0x40, '-'},
    {0x08, '_'}, {0x48, '='}, {0x53, '?'}, {0x22, '"'}, {0x5F, 'a'}, {0x7B, 'e'},
};

}  // namespace

std::string segments_to_text(const std::array<uint8_t, 8>& segments) {
    std::string text;
    for (uint8_t s : segments) {
        char ch = '#';
        for (const Glyph& g : GLYPHS) {
            // The point is masked off for the lookup: 0x86 matches 0x06 and reads as "1.".
            if (g.pattern == (s & 0x7F)) {
                ch = g.ch;
                break;
            }
        }
        text += ch;
        if (s & 0x80) text += '.';
    }
    return text;
}

}  // namespace vboard
