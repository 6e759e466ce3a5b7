// A line from the board, any bytes at all: it classifies without crashing,
// a version reply is found only where one can begin,
// only an input line can be malformed, and what goes to the frontend is
// JSON that says the same thing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "board_protocol.hpp"
#include "json_writer.hpp"
#include "messages.hpp"
#include "utf8.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    // The same bytes as what came after a version request: a reply found is
    // five whole bytes at a "v" that begins a line.
    if (const auto start = find_version_reply(raw)) {
        if (*start + 5 > size || raw[*start] != 'v' || (*start > 0 && raw[*start - 1] != '\n'))
            __builtin_trap();
    }
    std::string decoded;
    const BoardLine line = parse_board_line(raw, &decoded);
    if (std::holds_alternative<MalformedLine>(line) && (decoded.empty() || decoded[0] != 'i'))
        __builtin_trap();
    if (sanitize_utf8(decoded) != decoded) __builtin_trap();
    if (const auto* input = std::get_if<InputEvent>(&line)) {
        if (input->value != 0 && input->value != 1) __builtin_trap();
        const Json sent = Json::parse(input_message(input->id, input->value));
        if (sent["content"]["id"] != input->id || sent["content"]["value"] != input->value)
            __builtin_trap();
    } else if (const auto* report = std::get_if<StateReport>(&line)) {
        const Json sent = Json::parse(state_message(report->text));
        if (sent["content"] != report->text) __builtin_trap();
    }
    return 0;
}
