// A frontend message as it comes off the socket: parsing and every field
// check a handler makes before it acts. Only MalformedMessage may escape
// the agent's reading of it; the handlers themselves (ports, avrdude) are
// not run here.
#include <cstddef>
#include <cstdint>
#include <string>

#include "json_writer.hpp"
#include "requests.hpp"
#include "state.hpp"

using namespace quorvane;

namespace {

void validate(const Json& message) {
    const Json& type = required_field(message, "type");
    if (type == "output") {
        (void)required_field(message, "content");
    } else if (type == "check" || type == "run") {
        const Json& content = required_object(message, "content");
        (void)expected_version(firmware_field(content));
        (void)optional_string(message, "serial_port", "auto_scan");
    } else if (type == "flash") {
        const Json& content = required_object(message, "content");
        (void)required_field(content, "model");
        (void)firmware_field(content);
        (void)optional_string(message, "execution_mode", "remote");
        (void)optional_string(message, "programmer", "v2");
        (void)optional_string(message, "hex", std::nullopt);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json message;
    try {
        message = parse_frontend_message(text);
    } catch (const MalformedMessage&) {
        return 0;
    }
    // What the debug log shows of a message is its own text again.
    if (Json::parse(write_json(message)) != message) __builtin_trap();
    try {
        validate(message);
    } catch (const MalformedMessage&) {
    }
    return 0;
}
