#include "http_session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "agent_reports.hpp"
#include "logging.hpp"
#include "websocket_session.hpp"

namespace quorvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto request_timeout = std::chrono::seconds(10);
constexpr std::size_t MAX_HEADER_SIZE = 8 * 1024;

using Response = http::response<http::string_body>;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket socket, std::shared_ptr<HttpService> service)
        : stream_(std::move(socket)),
          hold_timer_(stream_.get_executor()),
          service_(std::move(service)) {}

    // Takes a pending place, dropping the oldest pending socket when there
    // are too many. A session is given its place only once it is owned, so
    // that the admission can end it.
    void take_place() {
        slot_ = service_->admission->add_pending([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->end();
        });
    }

    // Reads the HTTP request first, so that its Host and Origin are checked
    // before anything is answered.
    void start() {
        stream_.expires_after(request_timeout);
        parser_.emplace();
        parser_->header_limit(MAX_HEADER_SIZE);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->end();
                             self->on_request();
                         });
    }

  private:
    // reading: the request; answering: a page or a refusal is being written
    // (or held back); handed_over: the socket is a WebSocket session's now.
    enum class State { reading, answering, handed_over, ended };

    void on_request() {
        state_ = State::answering;
        const HttpRequest& request = parser_->get();
        // Whatever asks for a WebSocket, even clumsily, goes the WebSocket
        // way and gets the same answers as it always has.
        const bool websocket = http::token_list{request[http::field::upgrade]}.exists("websocket");
        // Who is at the other end is asked only now, once a whole request
        // came: a flood of idle sockets costs no lookup.
        if (auto refusal = service_->peer_users.check(stream_.socket())) {
            return refuse(std::move(*refusal), websocket);
        }
        const auto page_server = [this](unsigned short port) {
            return service_->peer_users.page_server(port);
        };
        if (auto refusal = service_->gate.check(request, websocket, page_server)) {
            return refuse(std::move(*refusal), websocket);
        }
        if (!websocket) return answer_page();
        if (!service_->admission->admit(slot_)) {
            return refuse({http::status::service_unavailable,
                           "Service Unavailable: too many connections are open.\n"});
        }
        hand_over();
    }

    // A page's WebSocket is told in a close frame (see PageRefusal); a
    // native client, which sends no Origin, reads the HTTP answer.
    void refuse(Refusal refusal, bool websocket = false) {
        if (websocket && refusal.page && parser_->get().count(http::field::origin) > 0) {
            return close_as_refused(std::move(*refusal.page));
        }
        if (refusal.hold.count() > 0) {
            hold_timer_.expires_after(refusal.hold);
            refusal.hold = {};
            hold_timer_.async_wait(
                [self = shared_from_this(), refusal = std::move(refusal)](beast::error_code ec) {
                    if (!ec) self->refuse(refusal);
                });
            return;
        }
        auto response = std::make_shared<Response>(refusal.status, parser_->get().version());
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        response->set(http::field::connection, "close");
        response->body() = std::move(refusal.body);
        response->prepare_payload();
        write(std::move(response));
    }

    // The status page at "/" and the fixed files, and nothing else: no
    // other path, no method that could change anything, no CORS headers,
    // never cached or framed.
    void answer_page() {
        const HttpRequest& request = parser_->get();
        const beast::string_view target = request.target();
        const beast::string_view path = target.substr(0, target.find('?'));
        const bool head = request.method() == http::verb::head;
        const ServedFile* file = served_file(path);
        auto response = std::make_shared<Response>(http::status::ok, request.version());
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        if (path != "/" && !file) {
            response->result(http::status::not_found);
            response->body() =
                "Not Found: the agent serves its status page at /, its test console at /console "
                "and nothing else.\n";
        } else if (request.method() != http::verb::get && !head) {
            response->result(http::status::method_not_allowed);
            response->set(http::field::allow, "GET, HEAD");
            response->body() = "Method Not Allowed: the agent's pages are only read.\n";
        } else if (file) {
            response->body() = file->body;
            response->set(http::field::content_type, file->content_type);
            own_page_headers(*response, file->content_policy);
        } else if (!service_->page) {
            response->result(http::status::not_found);
            response->body() = "Not Found: this server has no status page.\n";
        } else {
            status_page(*response);
        }
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        response->set(http::field::connection, "close");
        response->prepare_payload();
        // The same headers as the GET, Content-Length included, but no body.
        if (head) response->body().clear();
        write(std::move(response));
    }

    const ServedFile* served_file(beast::string_view path) const {
        for (const ServedFile& file : service_->files) {
            if (path == file.path) return &file;
        }
        return nullptr;
    }

    static void own_page_headers(Response& response, const std::string& content_policy) {
        response.set("Content-Security-Policy", content_policy);
        response.set(http::field::x_frame_options, "DENY");
        response.set("Referrer-Policy", "no-referrer");
    }

    void status_page(Response& response) {
        try {
            ServedPage page = (*service_->page)({{}, service_->gate.recent_refusals()});
            response.body() = std::move(page.html);
            response.set(http::field::content_type, "text/html; charset=utf-8");
            own_page_headers(response, page.content_policy);
        } catch (const std::exception& e) {
            log_error(std::string("Could not gather the status page: ") + e.what());
            response.result(http::status::internal_server_error);
            response.body() = "Internal Server Error: the status could not be gathered.\n";
        }
    }

    void write(std::shared_ptr<Response> response) {
        // Says who answers, also in a refusal: a launcher that finds the port
        // taken tells another agent from another program by it.
        response->set(http::field::server, std::string(AGENT_SERVER_NAME));
        http::async_write(
            stream_, *response,
            [self = shared_from_this(), response](beast::error_code, std::size_t) { self->end(); });
    }

    void hand_over() {
        state_ = State::handed_over;
        HttpRequest request = parser_->release();
        parser_.reset();
        std::optional<std::string> origin;
        if (const auto found = request.find(http::field::origin); found != request.end()) {
            origin = std::string(found->value());
        }
        start_websocket_session(std::move(stream_), std::move(request), std::move(origin),
                                std::move(slot_), service_->events, service_->sessions);
    }

    // The socket keeps its pending place, so that refused pages count
    // against the same bound as any other socket not yet served.
    void close_as_refused(PageRefusal refusal) {
        state_ = State::handed_over;
        hold_timer_.cancel();
        HttpRequest request = parser_->release();
        parser_.reset();
        start_refused_websocket(std::move(stream_), std::move(request), std::move(slot_),
                                std::move(refusal));
    }

    void end() {
        if (state_ == State::ended || state_ == State::handed_over) return;
        state_ = State::ended;
        beast::error_code ignored;
        stream_.socket().close(ignored);
        hold_timer_.cancel();
        parser_.reset();
        buffer_.consume(buffer_.size());
        buffer_.shrink_to_fit();
        slot_.reset();
    }

    beast::tcp_stream stream_;
    asio::steady_timer hold_timer_;
    const std::shared_ptr<HttpService> service_;
    Admission::Slot slot_;
    State state_ = State::reading;
    std::optional<http::request_parser<http::empty_body>> parser_;
    beast::flat_buffer buffer_;
};

}  // namespace

void start_http_session(tcp::socket socket, const std::shared_ptr<HttpService>& service) {
    auto session = std::make_shared<HttpSession>(std::move(socket), service);
    session->take_place();
    session->start();
}

}  // namespace quorvane
