/*
 * Accepts WebSocket connections on a loopback port the system picks, completes each handshake and
 * then closes with the configured code and reason. A background thread runs the accept loop, and
 * each `Refusal` lives as long as its handlers do. The count is atomic because that thread raises
 * it while the test reads it.
 */
#include "refusing_server.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>

namespace quorvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One connection: the handshake taken, the close sent, the peer's close read.
class Refusal : public std::enable_shared_from_this<Refusal> {
  public:
    Refusal(tcp::socket socket, websocket::close_reason why, std::atomic<int>& refused)
        : ws_(std::move(socket)), why_(std::move(why)), refused_(refused) {}

    void start() {
        ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            // Counted before the close is sent, so a peer that has seen the close finds itself in
            // the count. A failed handshake is not counted.
            ++self->refused_;
            self->ws_.async_close(self->why_, [self](beast::error_code) {});
        });
    }

  private:
    websocket::stream<tcp::socket> ws_;
    websocket::close_reason why_;
    std::atomic<int>& refused_;
};

}  // namespace

RefusingServer::RefusingServer(unsigned short code, std::string reason)
    : code_(code),
      reason_(std::move(reason)),
      acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      port_(acceptor_.local_endpoint().port()) {
    // Gives `run` work before the thread starts, or it would return at once.
    accept();
    thread_ = std::thread([this] { io_.run(); });
}

RefusingServer::~RefusingServer() {
    io_.stop();
    thread_.join();
}

void RefusingServer::accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        websocket::close_reason why(static_cast<websocket::close_code>(code_));
        // A close frame carries at most 125 bytes, two of them the code, so the reason has room
        // for 123.
        why.reason = reason_;
        std::make_shared<Refusal>(std::move(socket), why, refused_)->start();
        accept();
    });
}

}  // namespace quorvane::testing
