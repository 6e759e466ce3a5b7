#pragma once

// Intel HEX images, checked before avrdude sees them: avrdude takes an image
// with nothing to write as a success, and reports other faults only once the
// board has been reset, in words that blame the board.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "board_profile.hpp"

namespace quorvane {

// The ATmega328P's flash: every data byte of an image must land in it.
inline constexpr std::uint32_t FLASH_SIZE = BOARD.flash_bytes;

// Why `text` is not an image avrdude can write to the board's flash, naming
// the line at fault ("line 3: checksum mismatch ..."), or none when it is.
// Lines end in LF or CRLF; blank lines count for the numbering and are
// otherwise ignored. Record types 00 to 05 are known, the extended address
// records (02, 04) move the data that follows, and the end-of-file record
// must come last, after at least one data record.
std::optional<std::string> intel_hex_fault(std::string_view text);

}  // namespace quorvane
