/*
 * Turns one frontend text into a call of the handler for its "type". The message is parsed and the
 * needed fields are read and checked before the handler is called, so a field found malformed here
 * throws before any work has started. The exception passes through handle_frontend_message to its
 * caller, while an unknown type is just logged.
 */
#include "requests.hpp"

#include "board_link.hpp"
#include "flashing.hpp"
#include "logging.hpp"
#include "state.hpp"

namespace quorvane {

namespace {

// Frontend messages are flat; anything deeper is garbage, and refusing it
// keeps parsing and freeing far from the stack's limit.
constexpr int max_depth = 64;

std::string type_text(const Json& type) {
    return type.is_string() ? type.get<std::string>() : type.dump();
}

}  // namespace

Json parse_frontend_message(const std::string& text) {
    // The parser calls this as it goes, so a value at depth 65 stops the parse at once instead of
    // after the whole tree is built. MalformedMessage is no Json::exception and so passes the
    // catch below unchanged.
    const Json::parser_callback_t depth_guard = [](int depth, Json::parse_event_t, Json&) {
        if (depth > max_depth) throw MalformedMessage("message nested too deeply");
        return true;
    };
    try {
        return Json::parse(text, depth_guard);
    } catch (const Json::exception& e) {
        throw MalformedMessage(std::string("message is not JSON: ") + e.what());
    }
}

// The returned reference points into `object`, which has to outlive its use.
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

std::string firmware_field(const Json& content) {
    const Json& firmware = required_field(content, "firmware");
    return firmware.is_string() ? firmware.get<std::string>() : firmware.dump();
}

std::optional<std::string> optional_string(const Json& message, const char* name,
                                           std::optional<std::string> fallback) {
    if (!message.contains(name)) return fallback;
    const Json& value = message.at(name);
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

void handle_frontend_message(const std::string& text) {
    const Json message = parse_frontend_message(text);
    // Writing the message out again costs time, so it is done only when debug logging is on.
    if (log_enabled(LogLevel::debug)) log_debug("[FRONTEND] " + write_json(message));
    const Json& type = required_field(message, "type");

    // A type that is not a string equals none of these names and ends in the last branch.
    if (type == "output") {
        const Json& content = required_field(message, "content");
        if (!content.is_string()) throw MalformedMessage("\"content\" of output is not a string");
        handle_output_message(content.get<std::string>());
    } else if (type == "check") {
        const Json& content = required_object(message, "content");
        const std::string firmware = firmware_field(content);
        // Absent means "auto_scan", null means no port and a string names one. Other types throw,
        // where optional_string would quietly give none.
        std::optional<std::string> serial_port = "auto_scan";
        if (message.contains("serial_port")) {
            const Json& port = message.at("serial_port");
            if (port.is_null()) {
                serial_port.reset();
            } else if (port.is_string()) {
                serial_port = port.get<std::string>();
            } else {
                throw MalformedMessage("\"serial_port\" is not a string");
            }
        }
        check_arduino_connection(firmware, serial_port);
    } else if (type == "flash") {
        const Json& content = required_object(message, "content");
        // Called for its check alone: a flash without a model is refused, but the value is not
        // passed on.
        required_field(content, "model");
        FlashRequest request;
        request.firmware = firmware_field(content);
        request.execution_mode = optional_string(message, "execution_mode", "remote");
        // With no "programmer" field the request carries "v2"; with a null one it carries none.
        request.programmer = optional_string(message, "programmer", "v2");
        request.hex = optional_string(message, "hex", std::nullopt);
        handle_flash_message(request);
    } else if (type == "run") {
        const Json& content = required_object(message, "content");
        handle_run_message(firmware_field(content));
    } else {
        log_debug("Unknown message type: " + type_text(type));
    }
}

}  // namespace quorvane
