#pragma once

#include <cstddef>

namespace quorvane {

// How large a frontend message may be. A flash carries a whole image as
// Intel HEX text (a full 32 KiB image is about 90 KiB of it): the largest.
// Output text goes to a board that takes about a kilobyte a second, and the
// other types hold a few short fields.
inline constexpr std::size_t max_message_size = 256 * 1024;
inline constexpr std::size_t max_output_message_size = 16 * 1024;
inline constexpr std::size_t max_small_message_size = 8 * 1024;

}  // namespace quorvane
