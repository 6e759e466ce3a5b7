// Intel HEX reader for flash images.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vboard {

struct HexChunk {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

// Reads the data records of an Intel HEX file. Throws std::runtime_error
// naming the file and line for unreadable files, bad syntax or checksums,
// and data that would lie at or beyond limit.
std::vector<HexChunk> read_ihex(const std::string& path, uint32_t limit);

}  // namespace vboard
