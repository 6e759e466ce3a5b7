#include "agent_fixture.hpp"

namespace quorvane::testing {

BoardTimings AgentTest::short_timings() {
    BoardTimings timings;
    timings.settle = std::chrono::milliseconds(50);
    timings.retry_wait = std::chrono::milliseconds(50);
    return timings;
}

void AgentTest::SetUp() {
    frontends.open(frontend);
    frontend->drain();  // the greeting
    build(short_timings());
}

void AgentTest::TearDown() {
    handlers.reset();
    link.reset();  // stops the reader and closes the port
}

void AgentTest::use_timings(BoardTimings timings) {
    build(timings);
}

void AgentTest::set_bundle_dir(std::filesystem::path dir) {
    bundle_dir_ = std::move(dir);
    handlers = std::make_unique<RequestHandlers>(*link, frontends, bundle_dir_);
}

void AgentTest::build(BoardTimings timings) {
    handlers.reset();
    link.reset();
    link = std::make_unique<BoardLink>(
        frontends, [this] { return ports_ ? ports_() : std::vector<PortInfo>{}; }, timings);
    handlers = std::make_unique<RequestHandlers>(*link, frontends, bundle_dir_);
}

}  // namespace quorvane::testing
