#include "session.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <optional>

#include "logging.hpp"
#include "utf8.hpp"

namespace quorvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto handshake_timeout = std::chrono::seconds(10);
constexpr std::size_t max_header_size = 8 * 1024;
// A message is read in pieces of at most this size, so that its size is
// checked as it grows rather than once it is all in memory.
constexpr std::size_t read_piece = 16 * 1024;
// How long a connection we close may take to answer our close frame.
constexpr auto close_grace = std::chrono::seconds(1);
// What a close frame can carry of its reason.
constexpr std::size_t max_close_reason = 123;

// A reason as a close frame may carry it: valid UTF-8, cut to fit whole.
std::string close_reason_text(std::string_view reason) {
    std::string text = sanitize_utf8(reason);
    if (text.size() <= max_close_reason) return text;
    std::size_t cut = max_close_reason - 3;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
}

}  // namespace

class Session : public Connection, public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, ConnectionEvents& events, std::shared_ptr<Admission> admission,
            std::shared_ptr<const PageSource> page)
        : ws_(std::move(socket)),
          close_timer_(ws_.get_executor()),
          events_(events),
          admission_(std::move(admission)),
          page_(std::move(page)) {}
    ~Session() override { admission_->remove(*this); }

    // Reads the HTTP request first, so that its Host and Origin are checked
    // before anything is answered.
    void start() {
        beast::get_lowest_layer(ws_).expires_after(handshake_timeout);
        request_.emplace();
        request_->header_limit(max_header_size);
        http::async_read(ws_.next_layer(), buffer_, *request_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->end();
                             self->on_request();
                         });
    }

    // Drops a socket still in its handshake to make room for newer ones.
    void evict() { end(); }

    void send(std::string text) override {
        backlog_ += text.size();
        asio::post(ws_.get_executor(),
                   [self = shared_from_this(), text = std::move(text)]() mutable {
                       self->enqueue(std::move(text));
                   });
    }

    bool is_open() const override { return open_.load(); }

    std::optional<std::string> origin() const override { return origin_; }

    std::size_t backlog() const override { return backlog_.load(); }

    bool stalled() const override {
        const auto since = write_started_.load();
        return since != Clock::rep{} &&
               Clock::now().time_since_epoch() - Clock::duration(since) > write_stall_limit;
    }

    void notify_when_drained(std::size_t low_water, std::function<void()> wake) override {
        asio::post(ws_.get_executor(),
                   [self = shared_from_this(), low_water, wake = std::move(wake)]() mutable {
                       self->drain_low_water_ = low_water;
                       self->drain_wake_ = std::move(wake);
                       self->check_drained();
                   });
    }

    void resume_reading() override {
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->do_read(); });
    }

    void fail(CloseCode code, std::string reason) override {
        asio::post(ws_.get_executor(),
                   [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
                       self->begin_close(code, std::move(reason));
                   });
    }

  private:
    friend class Admission;

    void on_request() {
        // Who is at the other end is asked only now, once a whole request
        // came: a flood of idle sockets costs no lookup.
        if (auto refusal = admission_->peer_users().check(beast::get_lowest_layer(ws_).socket())) {
            return refuse(std::move(*refusal));
        }
        const HttpRequest& request = request_->get();
        // Whatever asks for a WebSocket, even clumsily, goes the WebSocket
        // way and gets the same answers as it always has.
        const bool websocket = http::token_list{request[http::field::upgrade]}.exists("websocket");
        if (auto refusal = admission_->gate().check(request, websocket)) {
            return refuse(std::move(*refusal));
        }
        if (!websocket) return answer_plain_request();
        if (const auto origin = request.find(http::field::origin); origin != request.end()) {
            origin_ = std::string(origin->value());
        }
        if (!admission_->admit(*this)) {
            return refuse({http::status::service_unavailable,
                           "Service Unavailable: too many connections are open.\n"});
        }
        upgrade();
    }

    void refuse(Refusal refusal) {
        if (refusal.hold.count() > 0) {
            close_timer_.expires_after(refusal.hold);
            refusal.hold = {};
            close_timer_.async_wait(
                [self = shared_from_this(), refusal = std::move(refusal)](beast::error_code ec) {
                    if (!ec) self->refuse(refusal);
                });
            return;
        }
        auto response = std::make_shared<http::response<http::string_body>>(
            refusal.status, request_->get().version());
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        response->set(http::field::connection, "close");
        response->body() = std::move(refusal.body);
        response->prepare_payload();
        http::async_write(
            ws_.next_layer(), *response,
            [self = shared_from_this(), response](beast::error_code, std::size_t) { self->end(); });
    }

    // The status page at "/", and nothing else: no other path, no method
    // that could change anything, no CORS headers, never cached or framed.
    void answer_plain_request() {
        const HttpRequest& request = request_->get();
        const beast::string_view target = request.target();
        const beast::string_view path = target.substr(0, target.find('?'));
        const bool head = request.method() == http::verb::head;
        auto response = std::make_shared<http::response<http::string_body>>(http::status::ok,
                                                                            request.version());
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        if (path != "/") {
            response->result(http::status::not_found);
            response->body() =
                "Not Found: the agent serves its status page at / and nothing else.\n";
        } else if (request.method() != http::verb::get && !head) {
            response->result(http::status::method_not_allowed);
            response->set(http::field::allow, "GET, HEAD");
            response->body() = "Method Not Allowed: the status page is only read.\n";
        } else if (!page_) {
            response->result(http::status::not_found);
            response->body() = "Not Found: this server has no status page.\n";
        } else {
            try {
                ServedPage page = (*page_)({{}, admission_->gate().recent_refusals()});
                response->body() = std::move(page.html);
                response->set(http::field::content_type, "text/html; charset=utf-8");
                response->set("Content-Security-Policy", page.content_policy);
                response->set(http::field::x_frame_options, "DENY");
                response->set("Referrer-Policy", "no-referrer");
            } catch (const std::exception& e) {
                log_error(std::string("Could not gather the status page: ") + e.what());
                response->result(http::status::internal_server_error);
                response->body() = "Internal Server Error: the status could not be gathered.\n";
            }
        }
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        response->set(http::field::connection, "close");
        response->prepare_payload();
        // The same headers as the GET, Content-Length included, but no body.
        if (head) response->body().clear();
        http::async_write(
            ws_.next_layer(), *response,
            [self = shared_from_this(), response](beast::error_code, std::size_t) { self->end(); });
    }

    void upgrade() {
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = handshake_timeout;
        // Pings after 10 s of silence; a peer that answers nothing for 20 s
        // is gone.
        timeout.idle_timeout = std::chrono::seconds(20);
        timeout.keep_alive_pings = true;
        ws_.set_option(timeout);
        // Our own check (on_read) ends an over-long message with a reason;
        // this only backs it up.
        ws_.read_message_max(max_message_size + 2 * read_piece);
        ws_.auto_fragment(false);
        release_buffer();
        ws_.async_accept(request_->get(), [self = shared_from_this()](beast::error_code ec) {
            self->request_.reset();
            if (ec) return self->end();
            self->open_ = true;
            self->events_.on_open(self);
        });
    }

    void check_drained() {
        if (drain_wake_ && (ended_ || backlog_ <= drain_low_water_)) {
            auto wake = std::move(drain_wake_);
            drain_wake_ = nullptr;
            wake();
        }
    }

    void enqueue(std::string text) {
        if (!open_ || closing_) {
            backlog_ -= text.size();
            return;
        }
        queued_bytes_ += text.size();
        queue_.push_back(std::move(text));
        if (queued_bytes_ > max_queued_bytes) {
            log_warning("Frontend is not reading its messages; closing its connection");
            // A peer that reads nothing would never take a close frame either,
            // and waiting for one leaves the end to the keep-alive: drop the
            // socket now.
            return end();
        }
        if (!writing_) do_write();
    }

    void do_write() {
        writing_ = true;
        write_started_ = Clock::now().time_since_epoch().count();
        ws_.text(true);
        ws_.async_write(
            asio::buffer(queue_.front()),
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
    }

    void on_write(beast::error_code ec) {
        writing_ = false;
        write_started_ = Clock::rep{};
        // Sent or failed, the message waits no longer.
        if (!queue_.empty()) {
            queued_bytes_ -= queue_.front().size();
            backlog_ -= queue_.front().size();
            queue_.pop_front();
        }
        if (ec) return end();
        check_drained();
        if (closing_) return do_close();
        if (!queue_.empty()) do_write();
    }

    void do_read() {
        if (ended_ || closing_ || reading_) return;
        reading_ = true;
        ws_.async_read_some(
            buffer_, read_piece,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        reading_ = false;
        if (ec) return end();
        if (buffer_.size() > max_message_size) {
            const std::string reason =
                "message too big: over " + std::to_string(max_message_size / 1024) + " KiB";
            log_warning("Closing a frontend connection: " + reason);
            release_buffer();
            return begin_close(CloseCode::too_big, reason);
        }
        if (!ws_.is_message_done()) return do_read();
        std::string text = beast::buffers_to_string(buffer_.data());
        release_buffer();
        events_.on_message(shared_from_this(), std::move(text));
    }

    // An idle connection keeps no buffer sized for its largest message.
    void release_buffer() {
        buffer_.consume(buffer_.size());
        buffer_.shrink_to_fit();
    }

    void begin_close(CloseCode code, std::string reason) {
        if (ended_ || closing_) return;
        closing_ = true;
        open_ = false;
        close_code_ = code;
        close_reason_ = close_reason_text(reason);
        // A closing connection no longer takes one of the open places, and
        // a peer that never answers our close frame (or keeps sending the
        // rest of an over-long message) does not keep its socket for long.
        admission_->closing(*this);
        close_timer_.expires_after(close_grace);
        close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->end();
        });
        // Nothing more goes out but the message already on the wire.
        drop_queue(writing_ ? 1u : 0u);
        if (!writing_) do_close();
    }

    // Drops the queued messages but the first `keep`; those dropped no
    // longer count in the backlog the board reader paces itself by.
    void drop_queue(std::size_t keep) {
        while (queue_.size() > keep) {
            queued_bytes_ -= queue_.back().size();
            backlog_ -= queue_.back().size();
            queue_.pop_back();
        }
    }

    void do_close() {
        websocket::close_reason reason(static_cast<websocket::close_code>(close_code_));
        reason.reason = close_reason_;
        ws_.async_close(reason, [self = shared_from_this()](beast::error_code) { self->end(); });
    }

    void end() {
        if (ended_) return;
        const bool was_open = accepted();
        ended_ = true;
        open_ = false;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        close_timer_.cancel();
        // The message on the wire, if any, is let go once its write ends.
        drop_queue(writing_ ? 1u : 0u);
        request_.reset();
        release_buffer();
        admission_->remove(*this);
        check_drained();
        if (was_open) events_.on_close(shared_from_this());
    }

    bool accepted() const { return open_ || closing_; }

    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer close_timer_;
    ConnectionEvents& events_;
    const std::shared_ptr<Admission> admission_;
    const std::shared_ptr<const PageSource> page_;
    // The handshake's Origin; set on the io thread before the connection is
    // opened (and so before any other thread can see it), constant after.
    std::optional<std::string> origin_;
    // Where this socket stands in the admission's books.
    enum class Stage { pending, open, closing, gone } stage_ = Stage::pending;
    Admission::PendingList::iterator pending_pos_;
    std::optional<http::request_parser<http::empty_body>> request_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    // Read by the board reader to keep pace with this frontend.
    std::atomic<std::size_t> backlog_{0};
    std::atomic<Clock::rep> write_started_{};  // zero while no write is in flight
    std::atomic<bool> open_{false};
    // Who to wake once the backlog is down to `drain_low_water_`.
    std::function<void()> drain_wake_;
    std::size_t drain_low_water_ = 0;
    CloseCode close_code_ = CloseCode::policy_error;
    std::string close_reason_;
    bool writing_ = false;
    bool reading_ = false;
    bool closing_ = false;
    bool ended_ = false;
};

// ---- Admission --------------------------------------------------------------

void Admission::add_pending(const std::shared_ptr<Session>& session) {
    if (pending_.size() >= max_pending_) {
        if (!logged_pending_full_) {
            logged_pending_full_ = true;
            log_warning("Too many connections are waiting to be answered (" +
                        std::to_string(max_pending_) + "); dropping the oldest ones");
        }
        evict_oldest_pending();
    } else if (pending_.size() < max_pending_ / 2) {
        logged_pending_full_ = false;
    }
    session->pending_pos_ = pending_.insert(pending_.end(), session);
    session->stage_ = Session::Stage::pending;
}

bool Admission::evict_oldest_pending() {
    while (!pending_.empty()) {
        // end() takes it off the list.
        if (auto oldest = pending_.front().lock()) {
            oldest->evict();
            return true;
        }
        pending_.pop_front();
    }
    return false;
}

bool Admission::admit(Session& session) {
    if (session.stage_ != Session::Stage::pending) return false;
    if (open_ >= max_open_) {
        if (!logged_open_full_) {
            logged_open_full_ = true;
            log_warning("Refusing new connections: " + std::to_string(max_open_) +
                        " are open, the most the agent serves at once");
        }
        return false;
    }
    logged_open_full_ = false;
    pending_.erase(session.pending_pos_);
    session.stage_ = Session::Stage::open;
    ++open_;
    return true;
}

void Admission::closing(Session& session) {
    if (session.stage_ != Session::Stage::open) return;
    --open_;
    session.stage_ = Session::Stage::closing;
}

void Admission::remove(Session& session) {
    switch (session.stage_) {
        case Session::Stage::pending:
            pending_.erase(session.pending_pos_);
            break;
        case Session::Stage::open:
            --open_;
            break;
        case Session::Stage::closing:
        case Session::Stage::gone:
            break;
    }
    session.stage_ = Session::Stage::gone;
}

std::shared_ptr<Session> make_session(tcp::socket socket, ConnectionEvents& events,
                                      const std::shared_ptr<Admission>& admission,
                                      std::shared_ptr<const PageSource> page) {
    auto session = std::make_shared<Session>(std::move(socket), events, admission, std::move(page));
    admission->add_pending(session);
    return session;
}

void start_session(const std::shared_ptr<Session>& session) {
    session->start();
}

}  // namespace quorvane
