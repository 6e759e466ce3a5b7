/*
 * Builds the agent's outgoing messages as JSON text. Each goes through message(), which makes the
 * object with its type and content, and then through write_json. Fields that belong beside the
 * content are added in between.
 */
#include "messages.hpp"

#include "json_writer.hpp"
#include "quorvane_version.hpp"

namespace quorvane {

namespace {

Json message(std::string_view type, Json content) {
    Json m = Json::object();
    m["type"] = type;
    m["content"] = std::move(content);
    return m;
}

}  // namespace

std::string agent_status_message() {
    Json m = message("agent_status", "");
    // The version sits at the top level, next to the content, not inside it.
    m["version"] = quorvane_version;
    return write_json(m);
}

std::string arduino_status_message(std::string_view status) {
    return write_json(message("arduino_status", status));
}

std::string arduino_connected_message(std::string_view serial_port) {
    // Same type as arduino_status_message("connected"), with the port as an extra top-level field.
    Json m = message("arduino_status", "connected");
    m["serial_port"] = serial_port;
    return write_json(m);
}

std::string serial_scan_message(const std::vector<std::string>& ports) {
    // Made an array explicitly, so that no ports still gives a list.
    Json list = Json::array();
    for (const auto& p : ports) list.push_back(p);
    return write_json(message("serial_scan", std::move(list)));
}

std::string flash_result_message(bool success) {
    return write_json(message("flash", success ? "success" : "fail"));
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

}  // namespace quorvane
