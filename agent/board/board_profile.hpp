#pragma once

// The board this agent serves, in one place: what the flash layer passes to
// avrdude, what the board layer opens the port at and expects the firmware
// to answer, which USB vendors the scan ranks first, and what the console
// offers. Nothing else in the agent names the chip or its firmware.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane {

using FirmwareVersion = std::array<std::uint8_t, 4>;

struct FirmwareEntry {
    std::string_view name;
    FirmwareVersion version;  // what the firmware answers to "v"
};

// The bootloader generation a frontend names ("programmer") and the speed
// avrdude talks to it at.
struct UploadSpeed {
    std::string_view programmer;
    std::string_view speed;
};

struct BoardProfile {
    std::string_view chip;        // avrdude's part
    std::string_view programmer;  // avrdude's programmer type: the serial bootloader
    std::array<UploadSpeed, 2> upload_speeds;
    int baud;                   // the firmware's serial speed
    std::uint32_t flash_bytes;  // where an image may write, bootloader included
    std::array<FirmwareEntry, 2> firmware;
    // Vendors of the boards and of the USB serial chips found on them.
    std::array<std::uint16_t, 5> usb_vids;
};

inline constexpr BoardProfile BOARD{
    "atmega328p",
    "arduino",
    {{{"v2", "115200"}, {"v1", "57600"}}},
    9600,
    32 * 1024,
    {{{"tm1638", {1, 1, 0, 0}}, {"bread", {2, 1, 0, 0}}}},
    {0x0403, 0x2A03, 0x2341, 0x1A86, 0x10C4},
};

inline constexpr int BAUD_RATE = BOARD.baud;

// The speed for a bootloader generation; none for one the board has not.
inline std::optional<std::string_view> upload_speed_for(std::string_view programmer) {
    for (const UploadSpeed& entry : BOARD.upload_speeds) {
        if (entry.programmer == programmer) return entry.speed;
    }
    return std::nullopt;
}

}  // namespace quorvane
