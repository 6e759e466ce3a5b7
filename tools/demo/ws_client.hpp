// The demo's frontend end of the WebSocket: blocking calls with deadlines.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace demo {

// A loopback port that was free a moment ago.
int free_port();

class WsClient {
  public:
    // Connects, retrying while the agent is still starting up.
    WsClient(int port, std::chrono::milliseconds timeout);
    void send(const std::string& text);
    // The next message, or none when the time-out ends or the connection closes.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

  private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
};

}  // namespace demo
