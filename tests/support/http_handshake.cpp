/*
 * Sends a WebSocket upgrade request over plain TCP and reports how the server answered. It reads
 * the response header first, then takes one of two paths: a refusal has its body read and the end
 * of the connection checked, while an upgrade has its first frame decoded by hand. Failures up to
 * the header throw; later read errors are kept in an error code.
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
    // set() replaces a header of the same name, so these can override the ones above.
    for (const auto& [name, value] : more) request.set(name, value);
    http::write(stream, request);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Reads just the header, since what follows a 101 is not HTTP. Bytes of the first frame that
    // arrived with it stay in buffer.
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
    // The greeting: one unmasked text frame shorter than 126 bytes.
    std::string bytes = beast::buffers_to_string(buffer.data());
    // The low seven bits of the second byte give the payload length. For "hello" that is 5, so
    // reading goes on until 7 bytes are held, and the text starts at offset 2.
    while (bytes.size() < 2 || bytes.size() < 2u + (static_cast<unsigned char>(bytes[1]) & 0x7F)) {
        char chunk[256];
        const std::size_t n = stream.socket().read_some(asio::buffer(chunk), ec);
        // The connection ended before a whole frame came, so message stays none.
        if (ec) return result;
        bytes.append(chunk, n);
    }
    result.message = bytes.substr(2, static_cast<unsigned char>(bytes[1]) & 0x7F);
    return result;
}

}  // namespace quorvane::testing
