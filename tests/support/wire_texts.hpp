#pragma once

// Exact wire texts the tests expect: agent messages as the agent writes them
// and the tm1638 board's version reply.
#include <string>

#include "quorvane_version.hpp"

namespace quorvane::testing {

inline const std::string greeting = R"({"type": "agent_status", "content": "", "version": ")" +
                                    std::string(quorvane_version) + R"("})";
inline const std::string flash_success = R"({"type": "flash", "content": "success"})";
inline const std::string flash_fail = R"({"type": "flash", "content": "fail"})";
// The board's answer to "v" for firmware 1.1.0.0 (tm1638).
inline const std::string version_1100("v\x01\x01\x00\x00", 5);

inline std::string status(const std::string& text) {
    return R"({"type": "arduino_status", "content": ")" + text + R"("})";
}

// A key event as the agent relays it.
inline std::string input(int id, int value) {
    return R"({"type": "input", "content": {"id": )" + std::to_string(id) + R"(, "value": )" +
           std::to_string(value) + "}}";
}

inline std::string connected_on(const std::string& port) {
    return R"({"type": "arduino_status", "content": "connected", "serial_port": ")" + port +
           R"("})";
}

}  // namespace quorvane::testing
