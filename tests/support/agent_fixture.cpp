#include "agent_fixture.hpp"

#include "board_link.hpp"
#include "discovery.hpp"

namespace quorvane::testing {

void reset_agent_state() {
    stop_reader_and_close_port();
    auto& state = agent_state();
    std::lock_guard lock(state.mutex);
    state.frontend_websocket.reset();
    state.arduino_serial_portname.reset();
    state.flashed_firmware_version = std::monostate{};
}

void AgentTest::SetUp() {
    reset_agent_state();
    set_port_lister([] { return std::vector<PortInfo>{}; });
    auto& state = agent_state();
    state.timings.settle = std::chrono::milliseconds(50);
    state.timings.retry_wait = std::chrono::milliseconds(50);
    std::lock_guard lock(state.mutex);
    state.frontend_websocket = frontend;
}

void AgentTest::TearDown() {
    reset_agent_state();
    set_port_lister(nullptr);
}

}  // namespace quorvane::testing
