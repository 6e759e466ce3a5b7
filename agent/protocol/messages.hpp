#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The messages the agent sends, as their exact wire text.
std::string agent_status_message();
std::string arduino_status_message(std::string_view status);
std::string arduino_connected_message(std::string_view serial_port);
std::string serial_scan_message(const std::vector<std::string>& ports);
std::string flash_result_message(bool success);

// Reasons sent with "disconnected" to frontends that ask for them.
inline constexpr std::string_view NO_BOARD_REASON = "no board found on any serial port";

// For frontends that asked for more (see Feature in frontend.hpp).
std::string features_message(const std::vector<std::string>& features);
std::string arduino_status_message(std::string_view status, std::string_view reason);
std::string flash_fail_message(std::string_view reason);
std::string flash_progress_message(std::string_view phase, int percent);
std::string input_message(std::int64_t id, std::int64_t value);
std::string state_message(std::string_view text);
// To a frontend that asked for handover, when a newer one has become current.
std::string handover_message();

}  // namespace quorvane
