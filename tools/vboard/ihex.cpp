/*
 * Reads an Intel HEX file into chunks, one for each data record. read_ihex has decode_record check
 * and unpack each line, then adds the base address set by earlier address records. Reading ends at
 * the end-of-file record, and a file without one is rejected, so a file cut short does not pass as
 * complete.
 */
#include "ihex.hpp"

#include <fstream>

namespace vboard {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::vector<uint8_t> decode_record(const std::string& line) {
    // A colon plus digit pairs gives an odd length. The shortest record has five bytes (count, two
    // for the address, type, checksum), hence 1 + 10 = 11 characters.
    if (line.empty() || line[0] != ':' || line.size() % 2 == 0 || line.size() < 11) {
        throw std::runtime_error("not an Intel HEX record");
    }
    std::vector<uint8_t> bytes;
    uint8_t sum = 0;
    for (size_t i = 1; i + 1 < line.size(); i += 2) {
        int hi = hex_digit(line[i]);
        int lo = hex_digit(line[i + 1]);
        if (hi < 0 || lo < 0) throw std::runtime_error("bad hex digit");
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
        sum = static_cast<uint8_t>(sum + bytes.back());
    }
    // The checksum byte brings the sum to 0 modulo 256: 00 00 00 01 FF adds up to 0x100, which
    // wraps to 0.
    if (sum != 0) throw std::runtime_error("checksum mismatch");
    // The count covers the data alone, so 16 data bytes make a record of 21. read_ihex relies on
    // this when it takes r[0] bytes from offset 4.
    if (bytes.size() != bytes[0] + 5u) throw std::runtime_error("length mismatch");
    return bytes;
}

}  // namespace

std::vector<HexChunk> read_ihex(const std::string& path, uint32_t limit) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + ": cannot open");
    std::vector<HexChunk> chunks;
    uint32_t base = 0;
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        try {
            std::vector<uint8_t> r = decode_record(line);
            const uint32_t offset = (uint32_t{r[1]} << 8) | r[2];
            const uint8_t type = r[3];
            const uint8_t* data = r.data() + 4;
            if (type == 0x00) {
                const uint32_t address = base + offset;
                if (address + r[0] > limit) throw std::runtime_error("data beyond flash end");
                chunks.push_back({address, {data, data + r[0]}});
            } else if (type == 0x01) {
                return chunks;
            } else if (type == 0x02 && r[0] == 2) {
                // A segment value counts in units of 16 bytes: 0x1000 gives base 0x10000, which
                // holds until the next address record.
                base = ((uint32_t{data[0]} << 8) | data[1]) << 4;
            } else if (type == 0x04 && r[0] == 2) {
                base = ((uint32_t{data[0]} << 8) | data[1]) << 16;
            } else if (type != 0x03 && type != 0x05) {
                // Address records whose data is not two bytes long end up here too.
                throw std::runtime_error("unknown record type");
            }
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": " + e.what());
        }
    }
    throw std::runtime_error(path + ": no end-of-file record");
}

}  // namespace vboard
