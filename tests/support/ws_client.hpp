#pragma once

// A frontend over a real WebSocket: blocking calls with deadlines.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace quorvane::testing {

// A loopback port that was free a moment ago.
int free_port();

class WsClient {
  public:
    // Connects, retrying for up to `connect_timeout` while the agent is still
    // starting up; with `origin`, as a page from there.
    explicit WsClient(int port, const std::string& host = "127.0.0.1",
                      std::chrono::milliseconds connect_timeout = std::chrono::seconds(10),
                      const std::optional<std::string>& origin = std::nullopt);
    void send(const std::string& text, bool binary = false);
    // The next message, or none when the time-out ends or the connection
    // closes. After a time-out the connection is unusable.
    std::optional<std::string> receive(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the agent has closed the connection (waits up to the time-out).
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The code and reason of the agent's close frame, once closed_by_peer().
    boost::beast::websocket::close_reason peer_close_reason() const { return ws_.reason(); }
    void close();

  private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
};

}  // namespace quorvane::testing
