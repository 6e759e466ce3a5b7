#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "board_link.hpp"
#include "fake_frontend.hpp"
#include "frontend_hub.hpp"
#include "pty_board.hpp"
#include "request_handlers.hpp"

namespace quorvane::testing {

// In-process agent: handlers are called directly on the test's thread,
// which plays the request thread. Waits are shortened so that reconnection
// paths run in well under a second; the order of events is unchanged. Each
// test gets its own board link and frontend; nothing is shared between tests.
class AgentTest : public ::testing::Test {
  protected:
    static BoardTimings short_timings();

    void SetUp() override;
    void TearDown() override;

    // What the board link lists as the system's serial ports (none unless set).
    void set_port_lister(PortLister lister) { ports_ = std::move(lister); }
    // Rebuilds the board link with other timings (before it is used).
    void use_timings(BoardTimings timings);
    void set_bundle_dir(std::filesystem::path dir);
    // How long avrdude may take (the next requests on).
    void use_avrdude_limits(AvrdudeLimits limits);
    // The "check", "run" and "output" requests, called directly.
    BoardRequests& requests() { return handlers_->board_requests(); }

    std::shared_ptr<FakeFrontend> frontend_ = std::make_shared<FakeFrontend>();
    FrontendHub frontends_;
    std::unique_ptr<BoardLink> link_;
    std::unique_ptr<RequestHandlers> handlers_;

  private:
    void build(BoardTimings timings);

    PortLister ports_;
    std::filesystem::path bundle_dir_;
    AvrdudeLimits avrdude_limits_;
};

}  // namespace quorvane::testing
