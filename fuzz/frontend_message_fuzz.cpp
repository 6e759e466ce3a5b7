// A frontend message as it comes off the socket, through the parser the
// dispatcher runs: only MalformedMessage may escape it, and what it accepts
// is a request whose fields say what the message said.
#include <cstddef>
#include <cstdint>
#include <string>

#include "json_writer.hpp"
#include "requests.hpp"

using namespace quorvane;

namespace {

// A field the request carries must have been a string in the message (or,
// for "serial_port", null), never a value the parser made up.
void check_fields(const Json& message, const Request& request) {
    if (const auto* output = std::get_if<OutputRequest>(&request)) {
        if (message["content"] != output->text) __builtin_trap();
    } else if (const auto* check = std::get_if<CheckRequest>(&request)) {
        const std::optional<std::string> expected =
            !message.contains("serial_port") ? std::optional<std::string>("auto_scan")
            : message["serial_port"].is_null()
                ? std::nullopt
                : std::optional<std::string>(message["serial_port"].get<std::string>());
        if (check->serial_port != expected) __builtin_trap();
    } else if (const auto* flash = std::get_if<FlashRequest>(&request)) {
        if (!message["content"].contains("model")) __builtin_trap();
        if (flash->hex && message["hex"] != *flash->hex) __builtin_trap();
    } else if (const auto* features = std::get_if<FeaturesRequest>(&request)) {
        // Only the strings of a list, in order. The message may lack
        // "content", and a const lookup of a missing key is undefined.
        std::size_t next = 0;
        if (message.contains("content") && message.at("content").is_array()) {
            for (const Json& name : message.at("content")) {
                if (!name.is_string()) continue;
                if (next >= features->names.size() || name != features->names[next++])
                    __builtin_trap();
            }
        }
        if (next != features->names.size()) __builtin_trap();
    } else if (std::holds_alternative<UnknownRequest>(request)) {
        const Json& type = message["type"];
        if (type == "output" || type == "check" || type == "flash" || type == "run" ||
            type == "features")
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Request request;
    try {
        request = parse_request(text);
    } catch (const MalformedMessage&) {
        return 0;
    }
    const Json message = parse_frontend_message(text);
    // What the debug log shows of a message is its own text again.
    if (Json::parse(write_json(message)) != message) __builtin_trap();
    check_fields(message, request);
    return 0;
}
