// A frontend of the Windows side: asks the agent on 127.0.0.1:PORT for a
// WebSocket once per ORIGIN given ("-" for none), and prints a line for
// each: "101 " and the agent's first message, "closed " and the code and
// reason of a close that came instead, or "declined". Then it reads
// the agent's status page and prints the lines of it that tell a refusal
// (its log records), which is where the agent's reasons can be seen from
// the Windows side.
// Run under Wine by the tests, so that the agent finds a Windows process at
// the other end of the connection.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string handshake(const std::string& port, const std::string& origin) {
    try {
        asio::io_context io;
        websocket::stream<beast::tcp_stream> ws(io);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(std::stoi(port))));
        ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
            if (origin != "-") request.set(http::field::origin, origin);
        }));
        websocket::response_type answer;
        beast::error_code ec;
        ws.handshake(answer, "localhost:" + port, "/", ec);
        // A refusal is not told apart here: the agent's log says why.
        if (ec == websocket::error::upgrade_declined) return "declined";
        if (ec) return "0 " + ec.message();
        beast::flat_buffer message;
        ws.read(message, ec);
        if (ec == websocket::error::closed) {
            const auto& reason = ws.reason();
            return "closed " + std::to_string(reason.code) + " " +
                   std::string(reason.reason.data(), reason.reason.size());
        }
        if (ec) return "0 " + ec.message();
        return std::to_string(answer.result_int()) + " " + beast::buffers_to_string(message.data());
    } catch (const std::exception& e) {
        return std::string("0 ") + e.what();
    }
}

std::string refusals_on_status_page(const std::string& port) {
    try {
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(std::stoi(port))));
        http::request<http::empty_body> request(http::verb::get, "/", 11);
        request.set(http::field::host, "localhost:" + port);
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> page;
        http::read(stream, buffer, page);
        std::string lines;
        const std::string& body = page.body();
        for (std::size_t at = body.find("Refused a connection"); at != std::string::npos;
             at = body.find("Refused a connection", at + 1)) {
            lines += body.substr(at, body.find('<', at) - at) + "\n";
        }
        return lines;
    } catch (const std::exception& e) {
        return std::string("no status page: ") + e.what() + "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: handshake_probe PORT ORIGIN...\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) std::printf("%s\n", handshake(argv[1], argv[i]).c_str());
    std::printf("%s", refusals_on_status_page(argv[1]).c_str());
    return 0;
}
