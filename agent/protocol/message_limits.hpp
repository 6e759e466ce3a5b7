#pragma once

#include <cstddef>

namespace quorvane {

// How large a frontend message may be. A flash carries a whole image as
// Intel HEX text (a full 32 KiB image is about 90 KiB of it): the largest.
// Output text goes to a board that takes about a kilobyte a second, and the
// other types hold a few short fields.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 256 * 1024;
inline constexpr std::size_t MAX_OUTPUT_MESSAGE_SIZE = 16 * 1024;
inline constexpr std::size_t MAX_SMALL_MESSAGE_SIZE = 8 * 1024;

}  // namespace quorvane
