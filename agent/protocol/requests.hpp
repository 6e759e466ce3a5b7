#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json_writer.hpp"
#include "malformed_message.hpp"
#include "message_limits.hpp"

namespace quorvane {

// The requests a frontend can make, with their fields.
struct OutputRequest {
    std::string text;
};
struct CheckRequest {
    std::string firmware;
    // "auto_scan", a port name, or none (JSON null).
    std::optional<std::string> serial_port = "auto_scan";
};
struct RunRequest {
    std::string firmware;
};
// A "flash" request's fields; a value of the wrong JSON type is none.
struct FlashRequest {
    std::string firmware;
    std::optional<std::string> execution_mode = "remote";
    std::optional<std::string> programmer = "v2";
    std::optional<std::string> hex;
};
// A frontend asking for more than the basic protocol; names it does not know
// or that are not text are ignored, as old agents ignore the whole message.
struct FeaturesRequest {
    std::vector<std::string> names;
};
struct UnknownRequest {
    std::string type;  // as text: a non-string "type" is its JSON text
};
using Request = std::variant<OutputRequest, CheckRequest, RunRequest, FlashRequest, FeaturesRequest,
                             UnknownRequest>;

// How large a message of this type may be (message_limits.hpp).
std::size_t max_message_size_for(const Request& request);

// One frontend message text to its request. Throws MalformedMessage for text
// that is not JSON, or a message that lacks a field its type needs or has
// one of the wrong kind. Firmware names are not looked up here: an unknown
// one fails where the handler consults the firmware table, after what it
// did before stays done.
Request parse_request(const std::string& text);

// The two steps of parse_request, for the dispatcher, which logs the
// message between them.
Json parse_frontend_message(const std::string& text);
Request request_from_json(const Json& message);

}  // namespace quorvane
