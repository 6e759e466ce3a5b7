/*
 * Speaks the client side of a WebSocket upgrade over a plain TCP stream and reports what came
 * back. A status other than 101 is read as an ordinary HTTP refusal with its body; after a 101 the
 * raw bytes are taken apart as one WebSocket frame, either a message or a close. A close is
 * answered, and read_within then gathers what follows until the stream ends, fails or stays
 * silent.
 */
#include "http_handshake.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quorvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// One read of what has come, ending with an error at the time-out.
std::size_t read_within(asio::io_context& io, beast::tcp_stream& stream, char (&chunk)[256],
                        beast::error_code& ec) {
    std::size_t got = 0;
    ec = asio::error::timed_out;
    bool done = false;
    stream.socket().async_read_some(asio::buffer(chunk), [&](beast::error_code e, std::size_t n) {
        done = true;
        ec = e;
        got = n;
    });
    // A context that ran out of work stays stopped, and run_for would return at once without this.
    io.restart();
    io.run_for(10s);
    if (!done) {
        // The pending read still refers to chunk and to locals of this function, so it is
        // cancelled and its handler run before returning. That handler overwrites ec, hence
        // timed_out is set again afterwards.
        stream.socket().cancel();
        io.restart();
        io.run();
        ec = asio::error::timed_out;
    }
    return got;
}

}  // namespace

Handshake handshake(int port, const std::string& host, const std::optional<std::string>& origin,
                    const Headers& more) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    stream.expires_after(10s);
    http::request<http::empty_body> request{http::verb::get, "/", 11};
    request.set(http::field::host, host);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    if (origin) request.set(http::field::origin, *origin);
    for (const auto& [name, value] : more) request.set(name, value);
    http::write(stream, request);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Only the header is read here: after a 101 the next bytes are frames, and some may already
    // sit in buffer.
    http::read_header(stream, buffer, parser);
    Handshake result{static_cast<int>(parser.get().result_int()), std::nullopt, {}};
    beast::error_code ec;
    if (result.status != 101) {
        http::read(stream, buffer, parser, ec);
        result.body = parser.get().body();
        // The refusal is all there is: the agent then closes the connection.
        char byte;
        stream.socket().read_some(asio::buffer(&byte, 1), ec);
        if (!ec) result.message = "unexpected bytes after the refusal";
        return result;
    }
    // The greeting or a close frame: one unmasked frame shorter than 126
    // bytes.
    std::string bytes = beast::buffers_to_string(buffer.data());
    // The low seven bits of the second byte give the payload length: with 0x05 the loop reads on
    // until 2 + 5 = 7 bytes are there.
    while (bytes.size() < 2 || bytes.size() < 2u + (static_cast<unsigned char>(bytes[1]) & 0x7F)) {
        char chunk[256];
        const std::size_t n = stream.socket().read_some(asio::buffer(chunk), ec);
        if (ec) return result;
        bytes.append(chunk, n);
    }
    const std::size_t length = static_cast<unsigned char>(bytes[1]) & 0x7F;
    const std::string payload = bytes.substr(2, length);
    if ((static_cast<unsigned char>(bytes[0]) & 0x0F) != 0x8) {
        result.message = payload;
        return result;
    }
    if (payload.size() >= 2) {
        // The code comes high byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
        result.close_code =
            static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
        result.close_reason = payload.substr(2);
    }
    // The answer a browser gives: a masked close frame with the same code
    // (a zero mask leaves the payload as it is).
    const std::string code = payload.substr(0, 2);
    // 0x88 is a final close frame; 0x80 | 2 = 0x82 marks the payload as masked and two bytes long,
    // and the four mask bytes follow.
    std::string answer = {'\x88', static_cast<char>(0x80 | code.size()), '\0', '\0', '\0', '\0'};
    answer += code;
    asio::write(stream.socket(), asio::buffer(answer), ec);
    result.after_close = bytes.substr(2 + length);
    for (;;) {
        char chunk[256];
        const std::size_t n = read_within(io, stream, chunk, ec);
        if (ec == asio::error::timed_out) result.after_close += "(not closed within 10 s)";
        if (ec) break;
        result.after_close.append(chunk, n);
    }
    return result;
}

}  // namespace quorvane::testing
