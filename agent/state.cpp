/*
 * Holds the agent's shared record, the table of expected firmware versions and the helpers that
 * consult them. The record is created on first use, and callers lock its mutex themselves unless
 * they go through send_to_frontend().
 */
#include "state.hpp"

#include "logging.hpp"

namespace quorvane {

const std::map<std::string, FirmwareVersion>& firmware_version() {
    static const std::map<std::string, FirmwareVersion> table = {
        {"tm1638", {1, 1, 0, 0}},
        {"bread", {2, 1, 0, 0}},
    };
    return table;
}

FirmwareVersion expected_version(const std::string& firmware) {
    const auto& table = firmware_version();
    const auto it = table.find(firmware);
    if (it == table.end()) throw MalformedMessage("unknown firmware: " + firmware);
    return it->second;
}

bool matches(const KnownFirmware& known, const FirmwareVersion& expected) {
    // Gives null for a firmware name or an empty state, so a name just flashed does not match
    // here, even when it is the expected firmware's.
    const auto* version = std::get_if<FirmwareVersion>(&known);
    return version && *version == expected;
}

bool is_known(const KnownFirmware& known) {
    return !std::holds_alternative<std::monostate>(known);
}

AgentState& agent_state() {
    // Never destroyed: the reader may still log or send while the process exits.
    static AgentState* state = new AgentState();
    return *state;
}

void custom_thread_handler(std::string_view thread_name, const std::exception& error) {
    log_error("Global handler caught error in " + std::string(thread_name) + ": " + error.what());
}

void send_to_frontend(const std::string& text) {
    auto& state = agent_state();
    // The mutex is not recursive: a caller already holding it would deadlock and has to use the
    // frontend pointer directly.
    std::lock_guard lock(state.mutex);
    if (state.frontend_websocket) state.frontend_websocket->send(text);
}

}  // namespace quorvane
