// Many short-lived connections, the way a reloading page or a port scanner
// makes them: the agent keeps serving and gives every descriptor back.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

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

}  // namespace
