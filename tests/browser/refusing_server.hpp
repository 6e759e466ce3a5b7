#pragma once

// Something on loopback that takes every WebSocket handshake and closes the
// connection at once with one close code and reason, the way an agent tells
// a page it refuses it. It counts the connections it refused.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <thread>

namespace quorvane::testing {

class RefusingServer {
  public:
    RefusingServer(unsigned short code, std::string reason);
    ~RefusingServer();
    RefusingServer(const RefusingServer&) = delete;
    RefusingServer& operator=(const RefusingServer&) = delete;

    int port() const { return port_; }
    int refused() const { return refused_.load(); }

  private:
    void accept();

    const unsigned short code_;
    const std::string reason_;
    std::atomic<int> refused_{0};
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    int port_;
    std::thread thread_;
};

}  // namespace quorvane::testing
