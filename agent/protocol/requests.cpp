/*
 * Turns frontend text into a typed Request in two steps: parsing with a depth limit, then choosing
 * a builder by the message's type. The builders read their fields through shared helpers, which
 * throw MalformedMessage when a required field is absent or of an unusable kind. The size limit
 * for a message is picked from the finished Request, so it can be applied only after parsing.
 */
#include "requests.hpp"

namespace quorvane {

namespace {

// Frontend messages are flat; anything deeper is garbage, and refusing it
// keeps parsing and freeing far from the stack's limit.
constexpr int MAX_DEPTH = 64;

// Only presence is tested, so a field holding null passes. The result refers into `object`, which
// must outlive it and stay unchanged meanwhile.
const Json& required_field(const Json& object, const char* name) {
    if (!object.is_object() || !object.contains(name)) {
        throw MalformedMessage(std::string("message lacks \"") + name + "\"");
    }
    return object.at(name);
}

const Json& required_object(const Json& message, const char* name) {
    const Json& value = required_field(message, name);
    if (!value.is_object())
        throw MalformedMessage(std::string("\"") + name + "\" is not an object");
    return value;
}

// A firmware field as text. Non-string values become a text that names no
// firmware, so they fail where the firmware table is consulted.
std::string firmware_field(const Json& content) {
    const Json& firmware = required_field(content, "firmware");
    return firmware.is_string() ? firmware.get<std::string>() : firmware.dump();
}

// An optional string field; absent gives `fallback`, other types give none.
std::optional<std::string> optional_string(const Json& message, const char* name,
                                           std::optional<std::string> fallback) {
    // Absent and mistyped differ: without "programmer" a flash gets "v2", but with "programmer":
    // null it gets none.
    if (!message.contains(name)) return fallback;
    const Json& value = message.at(name);
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

OutputRequest output_request(const Json& message) {
    const Json& content = required_field(message, "content");
    if (!content.is_string()) throw MalformedMessage("\"content\" of output is not a string");
    return {content.get<std::string>()};
}

CheckRequest check_request(const Json& message) {
    // Only the firmware is given here, so serial_port starts as its default, "auto_scan", and
    // keeps it when the message has no such field. An explicit null clears it.
    CheckRequest request{firmware_field(required_object(message, "content"))};
    if (message.contains("serial_port")) {
        const Json& port = message.at("serial_port");
        if (port.is_null()) {
            request.serial_port.reset();
        } else if (port.is_string()) {
            request.serial_port = port.get<std::string>();
        } else {
            throw MalformedMessage("\"serial_port\" is not a string");
        }
    }
    return request;
}

FlashRequest flash_request(const Json& message) {
    const Json& content = required_object(message, "content");
    // The model must be present, but its value is neither checked nor stored.
    required_field(content, "model");
    FlashRequest request;
    request.firmware = firmware_field(content);
    // These optional fields sit at the top level of the message, beside content, unlike the
    // firmware.
    request.execution_mode = optional_string(message, "execution_mode", "remote");
    request.programmer = optional_string(message, "programmer", "v2");
    request.hex = optional_string(message, "hex", std::nullopt);
    return request;
}

// Lenient where the other builders throw: missing or non-array content gives an empty list, and
// entries that are not strings are skipped. Order and duplicates are kept.
FeaturesRequest features_request(const Json& message) {
    FeaturesRequest request;
    if (!message.contains("content") || !message.at("content").is_array()) return request;
    for (const Json& name : message.at("content")) {
        if (name.is_string()) request.names.push_back(name.get<std::string>());
    }
    return request;
}

}  // namespace

Json parse_frontend_message(const std::string& text) {
    // The parser calls this as it goes, so throwing stops a deep message before the rest of it is
    // built. Returning true keeps the value just parsed.
    const Json::parser_callback_t depth_guard = [](int depth, Json::parse_event_t, Json&) {
        if (depth > MAX_DEPTH) throw MalformedMessage("message nested too deeply");
        return true;
    };
    try {
        return Json::parse(text, depth_guard);
    } catch (const Json::exception& e) {
        throw MalformedMessage(std::string("message is not JSON: ") + e.what());
    }
}

Request request_from_json(const Json& message) {
    // This also establishes that the message is an object, which the builders rely on when they
    // call at() on it.
    const Json& type = required_field(message, "type");
    if (type == "output") return output_request(message);
    if (type == "check") return check_request(message);
    if (type == "flash") return flash_request(message);
    if (type == "run") return RunRequest{firmware_field(required_object(message, "content"))};
    if (type == "features") return features_request(message);
    // A non-string type equals none of the names above and ends here: 5 becomes the text "5". An
    // unknown type is a result, not an error.
    return UnknownRequest{type.is_string() ? type.get<std::string>() : type.dump()};
}

Request parse_request(const std::string& text) {
    return request_from_json(parse_frontend_message(text));
}

// Types without a limit of their own, unknown ones included, get the smallest.
std::size_t max_message_size_for(const Request& request) {
    if (std::holds_alternative<FlashRequest>(request)) return MAX_MESSAGE_SIZE;
    if (std::holds_alternative<OutputRequest>(request)) return MAX_OUTPUT_MESSAGE_SIZE;
    return MAX_SMALL_MESSAGE_SIZE;
}

}  // namespace quorvane
