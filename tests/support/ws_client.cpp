#include "ws_client.hpp"

#include <boost/beast/core.hpp>
#include <random>
#include <stdexcept>
#include <thread>

namespace quorvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Runs one read to its end or the time-out; false at the time-out, when the
// read is abandoned and the stream left unusable.
bool read_within(asio::io_context& io, beast::websocket::stream<beast::tcp_stream>& ws,
                 beast::flat_buffer& buffer, beast::error_code& result,
                 std::chrono::milliseconds timeout) {
    bool done = false;
    // The handler refers to locals here and in the caller, so this function must not return while
    // the read is pending.
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
        done = true;
        result = ec;
    });
    // A context that ran out of work stays stopped, and running it again without a restart would
    // return at once.
    io.restart();
    io.run_for(timeout);
    if (done) return true;
    // The cancelled read still calls its handler, with operation_aborted.
    beast::get_lowest_layer(ws).cancel();
    io.restart();
    io.run();
    return false;
}

}  // namespace

// A port the system hands out for bind(0) comes from the same range it picks
// outgoing connections' ports from, so between our release and the agent's
// bind, any test's connect could take it. Ports below that range are given
// to nobody unasked: only another test picking the same one at random can
// collide.
int free_port() {
    constexpr int FIRST = 20000;
    constexpr int LAST = 32767;  // below the usual start of the dynamic range
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(FIRST, LAST);
    asio::io_context io;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(random);
        tcp::acceptor acceptor(io);
        beast::error_code ec;
        acceptor.open(tcp::v4(), ec);
        if (!ec) {
            acceptor.bind(
                tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                ec);
        }
        if (!ec) return port;
    }
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

WsClient::WsClient(int port, const std::string& host, std::chrono::milliseconds connect_timeout,
                   const std::optional<std::string>& origin)
    : ws_(io_) {
    tcp::resolver resolver(io_);
    const auto results = resolver.resolve(host, std::to_string(port));
    const auto deadline = std::chrono::steady_clock::now() + connect_timeout;
    for (;;) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).connect(results, ec);
        if (!ec) break;
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("cannot connect: " + ec.message());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (origin) {
        ws_.set_option(beast::websocket::stream_base::decorator(
            [origin](beast::websocket::request_type& request) {
                request.set(beast::http::field::origin, *origin);
            }));
    }
    ws_.handshake(host, "/");
}

void WsClient::send(const std::string& text, bool binary) {
    ws_.binary(binary);
    ws_.write(asio::buffer(text));
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds timeout) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    if (!read_within(io_, ws_, buffer, ec, timeout) || ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
}

bool WsClient::closed_by_peer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        beast::flat_buffer buffer;
        beast::error_code ec;
        if (!read_within(io_, ws_, buffer, ec, left)) return false;
        // Messages that still arrive are dropped and the loop reads on; any read error counts as
        // closed.
        if (ec) return true;
    }
}

void WsClient::close() {
    beast::error_code ec;
    // The error is ignored, as the peer may have closed first.
    ws_.close(beast::websocket::close_code::normal, ec);
}

}  // namespace quorvane::testing
