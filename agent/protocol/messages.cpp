/*
 * Builds the agent's outgoing messages as text. The public functions start from a shared envelope
 * of type and content, add any extra top-level fields, and pass the result to write_json. Nothing
 * is sent or remembered here, so they can be called in any order.
 */
#include "messages.hpp"

#include "json_writer.hpp"
#include "quorvane_version.hpp"

namespace quorvane {

namespace {

// Members keep insertion order, so type comes first, content second, and fields a caller adds
// afterwards follow them on the wire.
Json message(std::string_view type, Json content) {
    Json m = Json::object();
    m["type"] = type;
    m["content"] = std::move(content);
    return m;
}

}  // namespace

std::string agent_status_message() {
    Json m = message("agent_status", "");
    m["version"] = quorvane_version;
    return write_json(m);
}

std::string arduino_status_message(std::string_view status) {
    return write_json(message("arduino_status", status));
}

std::string arduino_connected_message(std::string_view serial_port) {
    Json m = message("arduino_status", "connected");
    m["serial_port"] = serial_port;
    return write_json(m);
}

std::string serial_scan_message(const std::vector<std::string>& ports) {
    // Starting from an explicit array makes an empty port list come out as []; a
    // default-constructed Json would be written as null.
    Json list = Json::array();
    for (const auto& p : ports) list.push_back(p);
    return write_json(message("serial_scan", std::move(list)));
}

std::string flash_result_message(bool success) {
    return write_json(message("flash", success ? "success" : "fail"));
}

std::string features_message(const std::vector<std::string>& features) {
    Json list = Json::array();
    for (const auto& f : features) list.push_back(f);
    return write_json(message("features", std::move(list)));
}

// The reason is a top-level field beside content, which still holds just the status, as in the
// overload without a reason.
std::string arduino_status_message(std::string_view status, std::string_view reason) {
    Json m = message("arduino_status", status);
    m["reason"] = reason;
    return write_json(m);
}

std::string flash_fail_message(std::string_view reason, std::string_view kind) {
    Json m = message("flash", "fail");
    m["reason"] = reason;
    m["kind"] = kind;
    return write_json(m);
}

std::string flash_progress_message(std::string_view phase, int percent) {
    // Both values go inside content here, not beside it: {"type": "flash_progress", "content":
    // {"phase": "write", "percent": 40}}.
    Json content = Json::object();
    content["phase"] = phase;
    content["percent"] = percent;
    return write_json(message("flash_progress", std::move(content)));
}

std::string input_message(std::int64_t id, std::int64_t value) {
    Json content = Json::object();
    content["id"] = id;
    content["value"] = value;
    return write_json(message("input", std::move(content)));
}

std::string state_message(std::string_view text) {
    return write_json(message("state", text));
}

std::string handover_message() {
    return write_json(message("handover", "newer_frontend"));
}

}  // namespace quorvane
