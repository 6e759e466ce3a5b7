// Model of a TM1638 LED and key module as seen from its three MCU pins.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vboard {

class Tm1638Model {
  public:
    // Pin edges from the MCU. clock() takes the DIO level the MCU drives at
    // that moment and returns the level the chip drives on DIO, if it does.
    void strobe(bool level);
    std::optional<bool> clock(bool level, bool dio);
    void reset();  // power loss: RAM, display state and bus state cleared

    void set_key(int key, bool pressed);  // key 0..7; out-of-range keys are ignored
    bool display_on() const { return display_on_; }
    int brightness() const { return brightness_; }
    std::array<uint8_t, 8> segments() const;  // digit n: bit 0 = a ... bit 6 = g, bit 7 = point
    uint8_t leds() const;                     // bit n = LED n

  private:
    void take_byte(uint8_t b);
    uint32_t key_scan() const;

    std::array<uint8_t, 16> ram_{};
    uint8_t keys_ = 0;
    bool display_on_ = false;
    int brightness_ = 0;

    bool strobe_ = true;
    bool clock_ = true;
    bool first_byte_ = false;  // the next byte is a command
    bool reading_ = false;     // the chip shifts key data out
    bool fixed_address_ = false;
    uint8_t address_ = 0;
    uint8_t shift_ = 0;
    int bits_ = 0;
    uint32_t scan_ = 0;
};

// Reads segment patterns back as text: one character per digit, followed by
// "." when its point is lit. Patterns shared by several characters read as one
// of them (0 for O, 5 for S); a pattern no character uses reads as "#".
std::string segments_to_text(const std::array<uint8_t, 8>& segments);

}  // namespace vboard
