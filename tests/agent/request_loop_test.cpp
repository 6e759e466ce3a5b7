#include "request_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>

#include "board_link.hpp"
#include "frontend_hub.hpp"
#include "request_handlers.hpp"

using namespace quorvane;

namespace {

// The agent's own order of things: the request thread is started, then the
// network loop runs on this thread. When the loop fails, its error must come
// out of here (where the agent tells it and ends with status 1) instead of
// waiting forever for a request thread that was never told to stop.
void run_network_loop_that_fails() {
    boost::asio::io_context io(1);
    FrontendHub frontends;
    BoardLink board(frontends, [] { return std::vector<PortInfo>{}; });
    RequestHandlers handlers(board, frontends, {});
    RequestLoop requests(frontends, board, handlers);
    requests.start();
    boost::asio::post(io, [] { throw std::runtime_error("the network loop failed"); });
    io.run();
}

TEST(RequestLoop, AFailingNetworkLoopEndsTheAgentWithItsError) {
    std::string error;
    auto ended = std::async(std::launch::async, [&] {
        try {
            run_network_loop_that_fails();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the request loop kept the agent from ending";
        std::_Exit(1);  // the stuck thread cannot be joined
    }
    EXPECT_EQ(error, "the network loop failed");
}

}  // namespace
