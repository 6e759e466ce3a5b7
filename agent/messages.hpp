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
std::string input_message(std::int64_t id, std::int64_t value);
std::string state_message(std::string_view text);

}  // namespace quorvane
