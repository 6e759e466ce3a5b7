/*
 * Blocking WebSocket client for the loopback interface, built on Beast's asynchronous stream. The
 * constructor retries the TCP connect until it succeeds or the deadline passes, then performs the
 * handshake. After that send writes synchronously, while receive starts an asynchronous read and
 * runs the private io_context on the caller's thread until the read ends or time runs out.
 */
#include "ws_client.hpp"

#include <boost/beast/core.hpp>
#include <stdexcept>
#include <thread>

namespace demo {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

int free_port() {
    asio::io_context io;
    // Port 0 lets the system pick an unused port; the acceptor closes on return, so nothing
    // reserves the number afterwards.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

WsClient::WsClient(int port, std::chrono::milliseconds timeout) : ws_(io_) {
    const tcp::endpoint agent(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().connect(agent, ec);
        if (!ec) break;
        beast::error_code ignored;
        // Closing the failed socket lets the next connect open a fresh one.
        beast::get_lowest_layer(ws_).socket().close(ignored);
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("cannot reach the agent: " + ec.message());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws_.text(true);
}

void WsClient::send(const std::string& text) {
    ws_.write(asio::buffer(text));
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds timeout) {
    beast::flat_buffer buffer;
    std::optional<std::string> result;
    bool done = false;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
        done = true;
        if (!ec) result = beast::buffers_to_string(buffer.data());
    });
    // A context that ran out of work stays stopped, and run_for would then return without running
    // the new handler.
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
        // The demo gives up on the agent after a missed message, so the
        // stream need not stay usable.
        beast::get_lowest_layer(ws_).cancel();
        // The handler refers to locals of this call, so the cancelled read has to complete before
        // they go out of scope.
        io_.restart();
        io_.run();
    }
    return result;
}

}  // namespace demo
