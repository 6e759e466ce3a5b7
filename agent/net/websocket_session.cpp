#include "websocket_session.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "logging.hpp"
#include "message_limits.hpp"
#include "server.hpp"
#include "utf8.hpp"

namespace quorvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto handshake_timeout = std::chrono::seconds(10);
// A message is read in pieces of at most this size, so that its size is
// checked as it grows rather than once it is all in memory.
constexpr std::size_t READ_PIECE = 16 * 1024;
// How long a connection we close may take to answer our close frame.
constexpr auto close_grace = std::chrono::seconds(1);
// What a close frame can carry of its reason.
constexpr std::size_t MAX_CLOSE_REASON = 123;

// A reason as a close frame may carry it: valid UTF-8, cut to fit whole.
std::string close_reason_text(std::string_view reason) {
    std::string text = sanitize_utf8(reason);
    if (text.size() <= MAX_CLOSE_REASON) return text;
    std::size_t cut = MAX_CLOSE_REASON - 3;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
}

class WebSocketSession : public Connection, public std::enable_shared_from_this<WebSocketSession> {
  public:
    WebSocketSession(beast::tcp_stream stream, std::optional<std::string> origin,
                     Admission::Slot slot, ConnectionEvents& events,
                     std::shared_ptr<OpenSessions> sessions)
        : ws_(std::move(stream)),
          close_timer_(ws_.get_executor()),
          events_(events),
          sessions_(std::move(sessions)),
          slot_(std::move(slot)),
          origin_(std::move(origin)) {}

    void accept(HttpRequest request) {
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
        ws_.read_message_max(MAX_MESSAGE_SIZE + 2 * READ_PIECE);
        ws_.auto_fragment(false);
        handshake_.emplace(std::move(request));
        ws_.async_accept(*handshake_, [self = shared_from_this()](beast::error_code ec) {
            self->handshake_.reset();
            if (ec) return self->end();
            self->state_ = State::open;
            self->events_.on_open(self);
            self->ticket_ = self->sessions_->add(
                [weak = self->weak_from_this()](CloseCode code, const std::string& reason) {
                    if (auto session = weak.lock()) session->begin_close(code, reason);
                });
        });
    }

    void send(std::string text) override {
        backlog_ += text.size();
        asio::post(ws_.get_executor(),
                   [self = shared_from_this(), text = std::move(text)]() mutable {
                       self->enqueue(std::move(text));
                   });
    }

    bool is_open() const override { return state_.load() == State::open; }

    std::optional<std::string> origin() const override { return origin_; }

    std::size_t backlog() const override { return backlog_.load(); }

    bool stalled() const override {
        const auto since = write_started_.load();
        return since != Clock::rep{} &&
               Clock::now().time_since_epoch() - Clock::duration(since) > WRITE_STALL_LIMIT;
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
    // accepting: the handshake's answer is under way; closing: our close
    // frame is, or waits for the message on the wire.
    enum class State { accepting, open, closing, ended };

    void check_drained() {
        if (drain_wake_ && (state_ == State::ended || backlog_ <= drain_low_water_)) {
            auto wake = std::move(drain_wake_);
            drain_wake_ = nullptr;
            wake();
        }
    }

    void enqueue(std::string text) {
        if (state_ != State::open) {
            backlog_ -= text.size();
            return;
        }
        queued_bytes_ += text.size();
        queue_.push_back(std::move(text));
        if (queued_bytes_ > MAX_QUEUED_BYTES) {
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
        if (state_ == State::closing) return do_close();
        if (!queue_.empty()) do_write();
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

    void do_read() {
        if (state_ != State::open || reading_) return;
        reading_ = true;
        ws_.async_read_some(
            buffer_, READ_PIECE,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        reading_ = false;
        if (ec) return end();
        if (buffer_.size() > MAX_MESSAGE_SIZE) {
            const std::string reason =
                "message too big: over " + std::to_string(MAX_MESSAGE_SIZE / 1024) + " KiB";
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
        if (state_ == State::ended || state_ == State::closing) return;
        state_ = State::closing;
        close_code_ = code;
        close_reason_ = close_reason_text(reason);
        // A closing connection no longer takes one of the open places, and
        // a peer that never answers our close frame (or keeps sending the
        // rest of an over-long message) does not keep its socket for long.
        slot_.reset();
        close_timer_.expires_after(close_grace);
        close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->end();
        });
        // Nothing more goes out but the message already on the wire.
        drop_queue(writing_ ? 1u : 0u);
        if (!writing_) do_close();
    }

    void do_close() {
        websocket::close_reason reason(static_cast<websocket::close_code>(close_code_));
        reason.reason = close_reason_;
        ws_.async_close(reason, [self = shared_from_this()](beast::error_code) { self->end(); });
    }

    void end() {
        const State was = state_.exchange(State::ended);
        if (was == State::ended) return;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        close_timer_.cancel();
        // The message on the wire, if any, is let go once its write ends.
        drop_queue(writing_ ? 1u : 0u);
        release_buffer();
        slot_.reset();
        check_drained();
        if (was != State::accepting) events_.on_close(shared_from_this());
        if (ticket_) sessions_->leave(*std::exchange(ticket_, std::nullopt));
    }

    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer close_timer_;
    ConnectionEvents& events_;
    const std::shared_ptr<OpenSessions> sessions_;
    std::optional<std::uint64_t> ticket_;  // while one of `sessions_`
    Admission::Slot slot_;
    // The handshake's Origin; constant.
    const std::optional<std::string> origin_;
    // Read by other threads; changed on the io thread only.
    std::atomic<State> state_{State::accepting};
    std::optional<HttpRequest> handshake_;  // while it is being answered
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    // Read by the board reader to keep pace with this frontend.
    std::atomic<std::size_t> backlog_{0};
    std::atomic<Clock::rep> write_started_{};  // zero while no write is in flight
    // Who to wake once the backlog is down to `drain_low_water_`.
    std::function<void()> drain_wake_;
    std::size_t drain_low_water_ = 0;
    CloseCode close_code_ = CloseCode::policy_error;
    std::string close_reason_;
    bool writing_ = false;  // a write is in flight
    bool reading_ = false;  // a read is in flight
};

// A refused page's WebSocket: the handshake's answer, the close frame and
// the end, within `close_grace` of the refusal.
class RefusedWebSocket : public std::enable_shared_from_this<RefusedWebSocket> {
  public:
    RefusedWebSocket(beast::tcp_stream stream, Admission::Slot slot, PageRefusal refusal)
        : ws_(std::move(stream)),
          deadline_(ws_.get_executor()),
          slot_(std::move(slot)),
          refusal_(std::move(refusal)) {}

    void accept(HttpRequest request) {
        slot_.set_evict([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->end();
        });
        beast::get_lowest_layer(ws_).expires_never();
        // What the peer sends before it answers the close frame is read
        // only to be thrown away, a little at a time.
        ws_.read_message_max(READ_PIECE);
        deadline_.expires_after(close_grace);
        deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->end();
        });
        handshake_.emplace(std::move(request));
        ws_.async_accept(*handshake_, [self = shared_from_this()](beast::error_code ec) {
            self->handshake_.reset();
            if (ec) return self->end();
            websocket::close_reason reason(static_cast<websocket::close_code>(self->refusal_.code));
            reason.reason = close_reason_text(self->refusal_.reason);
            self->ws_.async_close(reason, [self](beast::error_code) { self->end(); });
        });
    }

  private:
    void end() {
        if (std::exchange(ended_, true)) return;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        deadline_.cancel();
        slot_.reset();
    }

    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer deadline_;
    Admission::Slot slot_;
    const PageRefusal refusal_;
    std::optional<HttpRequest> handshake_;  // while it is being answered
    bool ended_ = false;
};

}  // namespace

std::uint64_t OpenSessions::add(Closer close) {
    const std::uint64_t ticket = ++next_;
    if (closing_) close(closing_->first, closing_->second);
    open_.emplace(ticket, std::move(close));
    return ticket;
}

void OpenSessions::leave(std::uint64_t ticket) {
    open_.erase(ticket);
    if (open_.empty() && done_) std::exchange(done_, nullptr)();
}

void OpenSessions::close_all(CloseCode code, const std::string& reason,
                             std::function<void()> done) {
    closing_.emplace(code, reason);
    done_ = std::move(done);
    if (open_.empty()) return std::exchange(done_, nullptr)();
    // Closing may end a session at once, which leaves the map.
    const auto open = open_;
    for (const auto& [ticket, close] : open) close(code, reason);
}

void start_websocket_session(beast::tcp_stream stream, HttpRequest request,
                             std::optional<std::string> origin, Admission::Slot slot,
                             ConnectionEvents& events, std::shared_ptr<OpenSessions> sessions) {
    std::make_shared<WebSocketSession>(std::move(stream), std::move(origin), std::move(slot),
                                       events, std::move(sessions))
        ->accept(std::move(request));
}

void start_refused_websocket(beast::tcp_stream stream, HttpRequest request, Admission::Slot slot,
                             PageRefusal refusal) {
    std::make_shared<RefusedWebSocket>(std::move(stream), std::move(slot), std::move(refusal))
        ->accept(std::move(request));
}

}  // namespace quorvane
