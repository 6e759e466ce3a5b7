// Many short-lived connections, the way a reloading page or a port scanner
// makes them: the agent keeps serving and gives every descriptor back.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <vector>

#include "http_handshake.hpp"
#include "robustness_support.hpp"

using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string probe =
    R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": "/nonexistent/tty"})";

// Ways a connection can end early, taken in turn.
enum class Ending { tcp_only, after_greeting, close_handshake, mid_request };

void open_and_end(int port, Ending ending) {
    if (ending == Ending::tcp_only) {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
        socket.close();
        return;
    }
    WsClient client(port);
    if (ending == Ending::after_greeting) {
        ASSERT_EQ(client.receive(), greeting);
    } else if (ending == Ending::close_handshake) {
        client.close();
    } else {
        client.send(probe);
    }
    // Leaving the scope drops the socket without a close frame.
}

TEST(Connections, FiveHundredShortLivedConnectionsLeakNothing) {
    AgentProcess agent;
    ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
    const std::size_t baseline = open_fd_count(agent.pid());

    const Ending endings[] = {Ending::tcp_only, Ending::after_greeting, Ending::close_handshake,
                              Ending::mid_request};
    for (int i = 0; i < 500; ++i) open_and_end(agent.port(), endings[i % 4]);

    WsClient client(agent.port());
    ASSERT_EQ(client.receive(), greeting);
    client.send(probe);
    EXPECT_EQ(client.receive(), status("disconnected"));
    client.close();

    std::size_t now = 0;
    EXPECT_TRUE(eventually([&] { return (now = open_fd_count(agent.pid())) <= baseline; }, 30s))
        << "descriptors: " << baseline << " before, " << now << " after";
}

// Sockets that connect and then say nothing, as a port scanner or a hostile
// local program leaves them.
std::vector<std::unique_ptr<tcp::socket>> idle_sockets(asio::io_context& io, int port, int count) {
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<tcp::socket>(io);
        socket->connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

TEST(Connections, BeyondTheOpenCapNewOnesAreRefusedUntilOneEnds) {
    AgentProcess agent;
    ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
    std::vector<std::unique_ptr<WsClient>> open;
    for (int i = 0; i < 64; ++i) {
        open.push_back(std::make_unique<WsClient>(agent.port()));
        ASSERT_EQ(open.back()->receive(), greeting) << i;
    }
    for (int i = 0; i < 3; ++i) {
        const Handshake refused = handshake(agent.port(), "localhost", std::nullopt);
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.body, "Service Unavailable: too many connections are open.\n");
    }
    EXPECT_EQ(occurrences(agent.log(), "Refusing new connections: 64 are open"), 1u) << agent.log();

    open.front()->close();
    EXPECT_TRUE(eventually(
        [&] { return handshake(agent.port(), "localhost", std::nullopt).status == 101; }));
}

TEST(Connections, IdleSocketsCannotLockOutAFrontend) {
    AgentProcess agent;
    ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
    asio::io_context io;
    const auto idle = idle_sockets(io, agent.port(), 600);

    WsClient client(agent.port());
    EXPECT_EQ(client.receive(), greeting) << agent.log();
    EXPECT_EQ(occurrences(agent.log(), "Too many connections are waiting to be answered"), 1u)
        << agent.log();
    // It holds on to no more of them than its cap.
    EXPECT_LT(open_fd_count(agent.pid()), 400u);
}

// A refused page is accepted only to be told so in a close frame: one that
// never reads it, many times over, keeps no socket for long, takes no open
// place and never becomes the frontend.
TEST(Connections, RefusedPagesThatNeverAnswerAreDroppedAndTakeNothing) {
    AgentProcess agent;
    ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
    WsClient frontend(agent.port());
    ASSERT_EQ(frontend.receive(), greeting);
    frontend.send(R"({"type": "features", "content": ["handover"]})");
    ASSERT_EQ(frontend.receive(), R"({"type": "features", "content": ["handover"]})");
    const std::size_t baseline = open_fd_count(agent.pid());

    const std::string refused_upgrade =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Origin: https://evil.example\r\n\r\n";
    asio::io_context io;
    auto pages = idle_sockets(io, agent.port(), 300);
    for (auto& page : pages) asio::write(*page, asio::buffer(refused_upgrade));

    // The agent lets go of every one of them while the pages still hold
    // theirs.
    std::size_t now = 0;
    EXPECT_TRUE(eventually([&] { return (now = open_fd_count(agent.pid())) <= baseline; }, 30s))
        << "descriptors: " << baseline << " before, " << now << " with the pages still open";
    // The frontend is still the current one, and was told of no handover.
    frontend.send(probe);
    EXPECT_EQ(frontend.receive(), status("disconnected"));
    // And a page can still learn why it is refused.
    EXPECT_EQ(handshake(agent.port(), "localhost", "https://evil.example").close_code, 4001);
}

// With a descriptor limit an attacker can reach, the agent says so once,
// gives up idle sockets for new ones and serves frontends all along.
TEST(Connections, RunningOutOfDescriptorsIsWaitedOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime needs descriptors of its own for its checks
    // and reports false errors when the agent has none left.
    GTEST_SKIP() << "not with a sanitizer: its runtime needs descriptors too";
#endif
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::optional<AgentProcess> agent;
    agent.emplace();  // inherits the low limit
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(agent->wait_for_log("Quorvane Agent started on")) << agent->log();

    asio::io_context io;
    auto idle = idle_sockets(io, agent->port(), 150);
    ASSERT_TRUE(agent->wait_for_log("Cannot accept connections")) << agent->log();
    for (int round = 0; round < 3; ++round) {
        WsClient client(agent->port());
        EXPECT_EQ(client.receive(), greeting) << round << "\n" << agent->log();
        client.send(R"({"type": "check", "content": {"firmware": "tm1638"}, )"
                    R"("serial_port": "/nonexistent/tty"})");
        EXPECT_EQ(client.receive(), status("disconnected")) << round;
    }
    EXPECT_EQ(occurrences(agent->log(), "Cannot accept connections"), 1u) << agent->log();

    idle.clear();
    EXPECT_TRUE(eventually([&] {
        WsClient after(agent->port());
        return after.receive() == greeting &&
               agent->wait_for_log("Accepting connections again", std::chrono::milliseconds(100));
    })) << agent->log();
}

}  // namespace
