/*
 * Listens on the resolved addresses, lets the gate check each HTTP request, upgrades the accepted
 * ones to WebSocket and reports them to ConnectionEvents. Calls that change a session from outside
 * are posted to its executor, so the queue and the plain flags are touched only there. A session
 * is kept alive by the handlers of its pending operations and by whoever holds its pointer.
 * Reading is driven from outside: after each message the session waits for resume_reading() before
 * it reads the next.
 */
#include "server.hpp"

#include <atomic>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <optional>

#include "listen_options.hpp"
#include "logging.hpp"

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

// One connection, from the HTTP request to the closed socket. `open_` holds from the accepted
// upgrade until closing starts, `closing_` from then on, and `ended_` once the socket is closed.
// The atomic members are those that is_open(), backlog() and stalled() read from other threads;
// the rest needs no lock because only the executor's handlers use it.
class Session : public Connection, public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, ConnectionEvents& events, HttpGate& gate)
        : ws_(std::move(socket)), events_(events), gate_(gate) {}

    // Reads the HTTP request first, so that its Host and Origin are checked
    // before anything is answered.
    void start() {
        // The deadline is set once and not renewed, so reading the request and writing a refusal
        // share the same 10 seconds.
        beast::get_lowest_layer(ws_).expires_after(handshake_timeout);
        request_.emplace();
        request_->header_limit(max_header_size);
        http::async_read(ws_.next_layer(), buffer_, *request_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             // The upgrade was never accepted, so end() closes the socket without
                             // reporting on_close.
                             if (ec) return self->end();
                             if (auto refusal = self->gate_.check(self->request_->get())) {
                                 return self->refuse(std::move(*refusal));
                             }
                             self->upgrade();
                         });
    }

    void refuse(Refusal refusal) {
        // async_write keeps only a reference to the response, so the handler holds it until the
        // write is done.
        auto response = std::make_shared<http::response<http::string_body>>(
            refusal.status, request_->get().version());
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        response->set(http::field::connection, "close");
        response->body() = std::move(refusal.body);
        // Works out Content-Length from the body, so it has to come after the body is set.
        response->prepare_payload();
        http::async_write(
            ws_.next_layer(), *response,
            [self = shared_from_this(), response](beast::error_code, std::size_t) { self->end(); });
    }

    void upgrade() {
        // The WebSocket stream brings its own timeouts, set below; the deadline from start() would
        // otherwise still run and cut off a healthy connection.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = std::chrono::seconds(10);
        // Pings after 10 s of silence; a peer that answers nothing for 20 s
        // is gone.
        timeout.idle_timeout = std::chrono::seconds(20);
        timeout.keep_alive_pings = true;
        ws_.set_option(timeout);
        ws_.read_message_max(max_message_size);
        ws_.auto_fragment(false);
        // Drops whatever was read beyond the request header, so that do_read() starts with an
        // empty buffer.
        buffer_.consume(buffer_.size());
        ws_.async_accept(request_->get(), [self = shared_from_this()](beast::error_code ec) {
            self->request_.reset();
            if (ec) return self->end();
            // Set before on_open, because enqueue() drops texts while this is false and the
            // greeting may be sent as soon as the event is out.
            self->open_ = true;
            self->events_.on_open(self);
        });
    }

    void send(std::string text) override {
        // Counted before the post, so that backlog() includes texts still on their way to the
        // executor. enqueue() takes the size off again if it drops the text.
        backlog_ += text.size();
        asio::post(ws_.get_executor(),
                   [self = shared_from_this(), text = std::move(text)]() mutable {
                       self->enqueue(std::move(text));
                   });
    }

    bool is_open() const override { return open_.load(); }

    std::size_t backlog() const override { return backlog_.load(); }

    bool stalled() const override {
        const auto since = write_started_.load();
        // Measures the age of the one write in flight; with no write in flight the start is zero
        // and nothing can be stalled.
        return since != Clock::rep{} &&
               Clock::now().time_since_epoch() - Clock::duration(since) > write_stall_limit;
    }

    // Keeps one waiter, and a later call replaces an earlier one. The check follows at once, so a
    // backlog already at or below the mark wakes the caller without waiting for another write.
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

    void fail() override {
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->begin_close(); });
    }

  private:
    void check_drained() {
        // An ended connection writes nothing more, so its waiter is woken whatever the backlog;
        // otherwise it could wait forever.
        if (drain_wake_ && (ended_ || backlog_ <= drain_low_water_)) {
            // Taken out before the call, so that one request gives one wake.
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
        // Includes the message being written, which stays at the front of the queue until
        // on_write() removes it.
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

    // Writes the front message only, since the stream allows one write at a time; `writing_`
    // guards that. The text must stay in the queue until on_write(), as the buffer only points at
    // its bytes. Adding to the back of a deque leaves the front element where it is.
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
        if (ec) return end();
        if (!queue_.empty()) {
            queued_bytes_ -= queue_.front().size();
            backlog_ -= queue_.front().size();
            queue_.pop_front();
        }
        // Comes after the finished message is taken off the backlog, or the waiter would be judged
        // by the old amount.
        check_drained();
        // begin_close() left the closing to this point because a write was in flight.
        if (closing_) return do_close();
        if (!queue_.empty()) do_write();
    }

    void do_read() {
        // The stream allows one read at a time, so a second resume_reading() during a read does
        // nothing.
        if (ended_ || closing_ || reading_) return;
        reading_ = true;
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        reading_ = false;
        if (ec) return end();
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        // No new read is started here. The receiver calls resume_reading() when it has dealt with
        // the text, which keeps one message per connection in work.
        events_.on_message(shared_from_this(), std::move(text));
    }

    // Starts an orderly close after a failed request. With three texts queued and the first being
    // written, the last two are dropped and the close frame waits for the first; with no write in
    // flight it is sent straight away.
    void begin_close() {
        if (ended_ || closing_) return;
        closing_ = true;
        open_ = false;
        // Nothing more goes out but the message already on the wire.
        while (queue_.size() > (writing_ ? 1u : 0u)) queue_.pop_back();
        queued_bytes_ = queue_.empty() ? 0 : queue_.front().size();
        if (!writing_) do_close();
    }

    void do_close() {
        ws_.async_close(websocket::close_code::policy_error,
                        [self = shared_from_this()](beast::error_code) { self->end(); });
    }

    // Every path to the end meets here, and only the first call does anything. Closing the socket
    // makes pending operations complete with an error, and their handlers call this again.
    void end() {
        if (ended_) return;
        // Must be read before `open_` is cleared below: on_close is reported only for connections
        // that had been accepted.
        const bool was_open = accepted();
        ended_ = true;
        open_ = false;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        check_drained();
        if (was_open) events_.on_close(shared_from_this());
    }

    // begin_close() clears `open_`, so `closing_` has to count as well for a connection closed by
    // fail().
    bool accepted() const { return open_ || closing_; }

    websocket::stream<beast::tcp_stream> ws_;
    ConnectionEvents& events_;
    HttpGate& gate_;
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
    bool writing_ = false;
    bool reading_ = false;
    bool closing_ = false;
    bool ended_ = false;
};

std::string describe(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string text = address.to_string();
    return (address.is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(endpoint.port());
}

}  // namespace

Server::Server(asio::io_context& io, ConnectionEvents& events, const std::string& host,
               const std::string& port, OriginPolicy policy)
    : io_(io), events_(events), gate_(std::move(policy)) {
    tcp::resolver resolver(io);
    beast::error_code ec;
    const auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) {
        throw ListenError("cannot resolve " + host + ":" + port + ": " + ec.message());
    }
    std::vector<tcp::endpoint> wanted;
    for (const auto& entry : results) wanted.push_back(entry.endpoint());
    // Browsers try "localhost" as ::1 or as 127.0.0.1, whatever the hosts
    // file says: serve both loopback addresses.
    if (host == "localhost" && !wanted.empty()) {
        // Taken from the resolved endpoint, which has the port as a number even if it was given as
        // a service name.
        const auto port_number = wanted.front().port();
        wanted = {tcp::endpoint(asio::ip::address_v4::loopback(), port_number),
                  tcp::endpoint(asio::ip::address_v6::loopback(), port_number)};
    }

    std::string last_error;
    for (const tcp::endpoint& endpoint : wanted) {
        auto acceptor = std::make_unique<tcp::acceptor>(io);
        acceptor->open(endpoint.protocol(), ec);
        // Without this, an IPv6 wildcard socket could claim the IPv4 port too and clash with the
        // IPv4 acceptor. Each step from here runs only if the earlier ones succeeded, so `ec`
        // keeps the first error.
        if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
        if (!ec) set_listen_options(*acceptor, ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec == boost::system::errc::address_not_available ||
            ec == asio::error::address_family_not_supported) {
            // A machine without IPv6 (or IPv4) still serves on the other.
            last_error = "could not listen on " + describe(endpoint) + ": " + ec.message();
            continue;
        }
        // Other errors, such as a port in use, are fatal even when another address is already
        // listening.
        if (ec)
            throw ListenError("could not listen on " + describe(endpoint) + ": " + ec.message());
        acceptors_.push_back(std::move(acceptor));
    }
    if (acceptors_.empty()) {
        throw ListenError(last_error.empty() ? "no address to listen on for " + host : last_error);
    }
    // Accepting starts once the list is complete; the handlers find their acceptor by index, so
    // the list must not change afterwards.
    for (std::size_t i = 0; i < acceptors_.size(); ++i) accept(i);
}

Server::~Server() {
    close();
}

// Ends the accepting only; sessions already started go on. The closed acceptors stay in the list,
// so the indexes remain valid.
void Server::close() {
    for (auto& acceptor : acceptors_) {
        beast::error_code ignored;
        acceptor->close(ignored);
    }
}

// Asks the sockets themselves, so a port given as 0 shows up as the number the system picked.
// Closed acceptors are left out.
std::vector<tcp::endpoint> Server::endpoints() const {
    std::vector<tcp::endpoint> out;
    for (const auto& acceptor : acceptors_) {
        beast::error_code ec;
        const auto endpoint = acceptor->local_endpoint(ec);
        if (!ec) out.push_back(endpoint);
    }
    return out;
}

void Server::accept(std::size_t index) {
    acceptors_[index]->async_accept(io_, [this, index](beast::error_code ec, tcp::socket socket) {
        // Also drops a connection whose accept finished just before close().
        if (ec == asio::error::operation_aborted || !acceptors_[index]->is_open()) return;
        if (!ec) {
            // Board lines are small messages sent one at a time: never hold
            // one back waiting for the peer to acknowledge the previous one.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Session>(std::move(socket), events_, gate_)->start();
        }
        // Also reached after a failed accept, so one bad connection does not end the listening.
        accept(index);
    });
}

}  // namespace quorvane
