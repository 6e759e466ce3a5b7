/*
 * Serves fixed pages over HTTP on loopback and collects the reports that pages post back. One
 * background thread runs all the network work: `accept` takes a connection, hands it to an
 * `Exchange` and queues the next accept. The test's thread meanwhile reads, awaits or clears the
 * reports, so `reports_` is touched only under `mutex_`, while `pages_` is const and needs no
 * lock.
 */
#include "page_server.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>

#include "wait.hpp"

namespace quorvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One browser connection: requests answered in turn while it keeps alive.
class Exchange : public std::enable_shared_from_this<Exchange> {
  public:
    using Handler =
        std::function<http::response<http::string_body>(const http::request<http::string_body>&)>;

    Exchange(tcp::socket socket, Handler handler)
        : socket_(std::move(socket)), handler_(std::move(handler)) {}

    void read() {
        // Starts from an empty message so that nothing of the previous request remains. `buffer_`
        // is kept, since it may already hold the first bytes of the next one.
        request_ = {};
        // The pending operation's handler owns the exchange. Once no operation is pending, after
        // an error or a last answer, the object goes and its socket closes.
        http::async_read(socket_, buffer_, request_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (!ec) self->answer();
                         });
    }

  private:
    void answer() {
        response_ = handler_(request_);
        // The version comes first, because how keep-alive is expressed in the headers depends on
        // it.
        response_.version(request_.version());
        response_.keep_alive(request_.keep_alive());
        // Needs the finished body: it sets the length by which the browser finds the end of the
        // answer on a connection that stays open.
        response_.prepare_payload();
        http::async_write(socket_, response_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!ec && self->response_.keep_alive()) self->read();
                          });
    }

    tcp::socket socket_;
    Handler handler_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

}  // namespace

// Port 0 lets the system pick a free one, which is read back into `port_`.
PageServer::PageServer(std::map<std::string, std::string> pages)
    : pages_(std::move(pages)),
      acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      port_(acceptor_.local_endpoint().port()) {
    // Queued before the thread starts, since `run` returns at once when it has no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
}

PageServer::~PageServer() {
    // An accept is always waiting, so `run` would not end by itself. Joining before the members go
    // keeps the thread from using them afterwards.
    io_.stop();
    thread_.join();
}

void PageServer::accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        auto handler = [this](const http::request<http::string_body>& request) {
            http::response<http::string_body> response;
            const auto target = request.target();
            // "/session.html?run=2" is looked up as "/session.html". Without a '?', `find` gives
            // npos and the whole target is taken.
            const auto page = pages_.find(std::string(target.substr(0, target.find('?'))));
            if (request.method() == http::verb::get && page != pages_.end()) {
                response.result(http::status::ok);
                // A module script must come as JavaScript.
                response.set(http::field::content_type, page->first.ends_with(".js")
                                                            ? "text/javascript; charset=utf-8"
                                                            : "text/html; charset=utf-8");
                response.body() = page->second;
            } else if (request.method() == http::verb::post && request.target() == "/report") {
                // Recorded before the answer is sent, so a page that has its 204 knows its report
                // is already visible to the test.
                record(request.body());
                response.result(http::status::no_content);
            } else {
                response.result(http::status::not_found);
            }
            return response;
        };
        std::make_shared<Exchange>(std::move(socket), handler)->read();
        accept();
    });
}

// The first line is the kind and all the rest the text: "step\none\ntwo" gives "step" and
// "one\ntwo". A body without a line break is all kind, with an empty text.
void PageServer::record(const std::string& body) {
    const auto line_end = body.find('\n');
    const std::lock_guard lock(mutex_);
    if (line_end == std::string::npos)
        reports_.push_back({body, ""});
    else
        reports_.push_back({body.substr(0, line_end), body.substr(line_end + 1)});
}

std::vector<PageReport> PageServer::reports() const {
    const std::lock_guard lock(mutex_);
    return reports_;
}

bool PageServer::await_report(const std::string& kind, const std::string& text,
                              std::chrono::milliseconds timeout) const {
    return eventually(
        [&] {
            // Locked for each check and not across the wait, or the server's thread could never
            // add the report awaited. Reports made before the call count too, unless cleared.
            const std::lock_guard lock(mutex_);
            for (const auto& r : reports_)
                if (r.kind == kind && r.text == text) return true;
            return false;
        },
        timeout);
}

void PageServer::clear() {
    const std::lock_guard lock(mutex_);
    reports_.clear();
}

std::string PageServer::transcript() const {
    std::string out;
    // Works on the copy from `reports`, which takes the lock itself, so the caller must not hold
    // `mutex_`.
    for (const auto& r : reports()) out += r.kind + ": " + r.text + "\n";
    return out;
}

}  // namespace quorvane::testing
