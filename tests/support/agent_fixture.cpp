/*
 * Builds the in-process agent for a test: SetUp opens the frontend and drains it, then build()
 * makes the board link and the request handlers on top of it. Changing the bundle directory or the
 * avrdude limits replaces only the handlers, while use_timings replaces the link too. Handlers are
 * given *link_, so they are dropped before it.
 */
#include "agent_fixture.hpp"

namespace quorvane::testing {

BoardTimings AgentTest::short_timings() {
    BoardTimings timings;
    timings.settle = std::chrono::milliseconds(50);
    timings.retry_wait = std::chrono::milliseconds(50);
    return timings;
}

void AgentTest::SetUp() {
    frontends_.open(frontend_);
    frontend_->drain();  // the greeting
    build(short_timings());
}

void AgentTest::TearDown() {
    handlers_.reset();
    link_.reset();  // stops the reader and closes the port
}

void AgentTest::use_timings(BoardTimings timings) {
    build(timings);
}

void AgentTest::set_bundle_dir(std::filesystem::path dir) {
    bundle_dir_ = std::move(dir);
    handlers_ = std::make_unique<RequestHandlers>(*link_, frontends_, bundle_dir_, avrdude_limits_);
}

void AgentTest::use_avrdude_limits(AvrdudeLimits limits) {
    avrdude_limits_ = limits;
    handlers_ = std::make_unique<RequestHandlers>(*link_, frontends_, bundle_dir_, avrdude_limits_);
}

void AgentTest::build(BoardTimings timings) {
    handlers_.reset();
    link_.reset();
    // The lister looks at ports_ on each call, so set_port_lister also works after the link is
    // built.
    link_ = std::make_unique<BoardLink>(
        frontends_, [this] { return ports_ ? ports_() : std::vector<PortInfo>{}; }, timings);
    handlers_ = std::make_unique<RequestHandlers>(*link_, frontends_, bundle_dir_, avrdude_limits_);
}

}  // namespace quorvane::testing
