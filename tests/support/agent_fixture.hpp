#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fake_frontend.hpp"
#include "pty_board.hpp"
#include "state.hpp"

namespace quorvane::testing {

// In-process agent: handlers are called directly on the test's thread,
// which plays the request thread. Waits are shortened so that reconnection
// paths run in well under a second; the order of events is unchanged.
class AgentTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::shared_ptr<FakeFrontend> frontend = std::make_shared<FakeFrontend>();
};

// Resets the process-wide state between tests.
void reset_agent_state();

}  // namespace quorvane::testing
