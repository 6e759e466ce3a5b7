// SIGTERM and SIGINT end the agent cleanly: reader stopped, board port and
// listening socket closed, no avrdude left behind, exit status 0.
#include <gtest/gtest.h>

#include <csignal>

#include <boost/asio/ip/tcp.hpp>

#include "robustness_support.hpp"

using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};

bool accepts_connections(int port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
                   ec);
    return !ec;
}

TEST(Shutdown, WithTheReaderRunning) {
    for (const auto& [sig, name] : signals) {
        AgentProcess agent({"--debug"});
        ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
        PtyBoard board;
        WsClient client(agent.port());
        ASSERT_EQ(client.receive(), greeting);
        ASSERT_TRUE(attach_board(client, board)) << agent.log();

        agent.signal(sig);
        EXPECT_EQ(agent.wait_exit(), 0) << name << "\n" << agent.log();
        EXPECT_TRUE(agent.wait_for_log("DEBUG:quorvane:Closing Arduino thread", 0ms)) << name;
        EXPECT_FALSE(accepts_connections(agent.port())) << name;
    }
}

TEST(Shutdown, DuringAFlashWaitsForAvrdudeAndLeavesNoneBehind) {
    for (const auto& [sig, name] : signals) {
        const TempDir record("quorvane-shutdown");
        AgentProcess agent = agent_with_hanging_avrdude(record.path());
        ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
        PtyBoard board;
        WsClient client(agent.port());
        ASSERT_EQ(client.receive(), greeting);
        ASSERT_TRUE(attach_board(client, board)) << agent.log();

        client.send(flash_request());
        const auto pids = fake_avrdude_pids(record.path());
        ASSERT_TRUE(pids);
        const auto [avrdude, its_child] = *pids;

        agent.signal(sig);
        // The flash in progress ends first, at avrdude's 6 s deadline.
        EXPECT_EQ(agent.wait_exit(20s), 0) << name << "\n" << agent.log();
        EXPECT_TRUE(process_gone(avrdude, true)) << name;
        EXPECT_TRUE(process_gone(its_child, true)) << name;
        EXPECT_TRUE(agent.wait_for_log("Flashing device timed out", 0ms)) << agent.log();
        EXPECT_FALSE(accepts_connections(agent.port())) << name;
    }
}

}  // namespace
