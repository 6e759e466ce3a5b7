// The JSON writer: whatever value it is given, its text parses back to the
// same value, and any bytes it quotes come back as their UTF-8 reading.
#include <cstddef>
#include <cstdint>
#include <string>

#include "json_writer.hpp"
#include "utf8.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (Json::parse(json_quote(text)) != sanitize_utf8(text)) __builtin_trap();

    const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return 0;
    const std::string written = write_json(value);
    if (Json::parse(written) != value) __builtin_trap();
    // Nothing outside printable ASCII reaches the wire unescaped.
    for (const char c : written) {
        if (c < 0x20 || c > 0x7E) __builtin_trap();
    }
    return 0;
}
