/*
 * Finds a running Chromium's DevTools port in its log, looks up one page through the HTTP target
 * list, then drives that page over a WebSocket. Every command goes through `call`, which sends a
 * numbered JSON message and blocks until the answer with the same number arrives. Commands
 * therefore run strictly one after another, and whatever else arrives meanwhile is dropped.
 * Failures surface as exceptions.
 */
#include "devtools_page.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <regex>
#include <stdexcept>

namespace quorvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto call_timeout = 60s;

tcp::endpoint loopback(int port) {
    return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

// The browser's list of pages and other targets.
nlohmann::json targets(int port) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(call_timeout);
    stream.connect(loopback(port));
    http::request<http::empty_body> request{http::verb::get, "/json/list", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return nlohmann::json::parse(response.body());
}

}  // namespace

std::optional<int> devtools_port(const std::string& browser_log) {
    static const std::regex announced("DevTools listening on ws://[^:]+:([0-9]+)/");
    std::smatch match;
    if (!std::regex_search(browser_log, match, announced)) return std::nullopt;
    return std::stoi(match[1].str());
}

DevtoolsPage::DevtoolsPage(int devtools_port, const std::string& url) : ws_(io_) {
    std::string path;
    for (const auto& target : targets(devtools_port)) {
        // A prefix match, so a query after `url` does not matter. The first page that fits wins.
        if (target.value("type", "") == "page" && target.value("url", "").rfind(url, 0) == 0) {
            const std::string socket = target.at("webSocketDebuggerUrl");
            path = socket.substr(socket.find('/', socket.find("//") + 2));
            break;
        }
    }
    if (path.empty()) throw std::runtime_error("the browser shows no page at " + url);
    ws_.next_layer().expires_after(call_timeout);
    ws_.next_layer().connect(loopback(devtools_port));
    ws_.handshake("127.0.0.1:" + std::to_string(devtools_port), path);
    ws_.read_message_max(64 * 1024 * 1024);
}

nlohmann::json DevtoolsPage::call(const std::string& method, nlohmann::json params) {
    const int id = next_id_++;
    ws_.next_layer().expires_after(call_timeout);
    ws_.text(true);
    ws_.write(
        asio::buffer(nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump()));
    for (;;) {
        // Events come in between; the answer carries the call's id.
        beast::flat_buffer buffer;
        ws_.next_layer().expires_after(call_timeout);
        ws_.read(buffer);
        const auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
        // Events have no id and read as 0, which no call uses because ids start at 1.
        if (message.value("id", 0) != id) continue;
        if (message.contains("error")) {
            throw std::runtime_error(method + ": " + message.at("error").dump());
        }
        return message.at("result");
    }
}

nlohmann::json DevtoolsPage::evaluate(const std::string& expression) {
    const auto result =
        call("Runtime.evaluate",
             {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    // A script that throws is still an answered call, so `call` lets it through and the exception
    // has to be looked for here.
    if (result.contains("exceptionDetails")) {
        throw std::runtime_error("in the page: " + result.at("exceptionDetails").dump());
    }
    // An expression that yields undefined has no "value" and comes back as JSON null.
    return result.at("result").value("value", nlohmann::json());
}

void DevtoolsPage::choose_file(const std::string& selector, const std::string& path) {
    // Only the root's node id is needed, as the starting point of the query, hence depth 0.
    const auto document = call("DOM.getDocument", {{"depth", 0}});
    const auto input = call("DOM.querySelector",
                            {{"nodeId", document.at("root").at("nodeId")}, {"selector", selector}});
    call("DOM.setFileInputFiles",
         {{"files", nlohmann::json::array({path})}, {"nodeId", input.at("nodeId")}});
}

}  // namespace quorvane::testing
