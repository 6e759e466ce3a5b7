// Hostile loads: for each, a fresh agent (so that its peak resident memory
// belongs to that load alone), the load held for a fixed time, and all the
// while a real frontend probing every 250 ms on a new connection, which must
// be greeted and answered within 2 s. Prints one row per load: peak memory,
// CPU, probes served and whether the agent survived.
//
// The figures are measured, never assumed: an agent that refuses, closes or
// caps the hostile connections shows it in the load's outcome line.
//
// Options: --seconds N (each load; default 15), --only K (the K-th load alone).
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "files.hpp"
#include "page_server.hpp"
#include "processes.hpp"
#include "wire_texts.hpp"

using namespace quorvane::bench;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto probe_every = 250ms;
// The greeting column and its legend spell this limit out as 2000, so a new value here has to be
// carried into print_row() and the text in run().
constexpr auto probe_limit = 2s;
// Pause between two looks at the agent in run_load(). It also sets how late a death is noticed:
// the reported time can lag the real one by about this much.
constexpr auto sample_every = 100ms;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

tcp::endpoint loopback(int port) {
    return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
}

// ---- Loads ------------------------------------------------------------------

// When the agent ended load connections, in seconds from the load's start.
struct Endings {
    // `first` and `last` mean something only once `count` is above 0, which is why describe()
    // looks at the count before printing a range.
    int count = 0;
    double first = 0;
    double last = 0;
    void add(double at) {
        // The first ending has to replace the initial 0, which min() would otherwise keep for
        // good. `last` can start from 0 because times into a load are not negative. Endings at 3.2
        // s and then 1.5 s give first 1.5, last 3.2, count 2.
        first = count == 0 ? at : std::min(first, at);
        last = std::max(last, at);
        ++count;
    }
    // `what` is the verb the load uses for it: with "closed" and the two endings above, the text
    // is "the agent closed 2 (1.5-3.2 s into the load)".
    std::string describe(const std::string& what) const {
        if (count == 0) return "the agent " + what + " none";
        char text[128];
        std::snprintf(text, sizeof text, "the agent %s %d (%.1f-%.1f s into the load)",
                      what.c_str(), count, first, last);
        return text;
    }
};

// Joins the counts in the map's key order: {"HTTP 403": 2, "HTTP 503": 1} becomes "HTTP 403 x2,
// HTTP 503 x1". An empty map gives an empty string, so callers test for that first and leave the
// heading out.
std::string describe_counts(const std::map<std::string, int>& counts) {
    std::string out;
    for (const auto& [what, n] : counts)
        out += (out.empty() ? "" : ", ") + what + " x" + std::to_string(n);
    return out;
}

// One kind of pressure on the agent. The expected order of calls is start(), stop_counting(),
// stop(), outcome(): the rates in some outcomes divide by counted_seconds(), which needs the end
// time set by stop_counting(), and the counts may be read only after stop() has joined the threads
// that write them.
class Load {
  public:
    // Does not call stop(). Whoever owns the load must do so first, since destroying a std::thread
    // that is still joinable terminates the program; run_load() uses a scope guard for it.
    virtual ~Load() = default;
    // Begins on threads of its own.
    void start(int port) {
        // Set before begin(), because the threads started there read it through since_start().
        started_ = Clock::now();
        begin(port);
    }
    // The load goes on but counts nothing more: what follows is the agent's
    // shutdown, not its answer to the load.
    void stop_counting() {
        // Written and later read by the controlling thread. The load's own threads look only at
        // `over_`, which is why that one alone is atomic.
        ended_ = Clock::now();
        over_ = true;
    }
    // Ends the load, joins its threads and closes its connections. Once
    // done, doing it again does nothing.
    virtual void stop() = 0;
    // What happened to the load's own connections.
    virtual std::string outcome() const = 0;

  protected:
    // Must return once the load is under way, since run_load() starts probing and sampling only
    // after it.
    virtual void begin(int port) = 0;
    bool over() const { return over_; }
    double since_start() const { return seconds_between(started_, Clock::now()); }
    double counted_seconds() const { return seconds_between(started_, ended_); }

  private:
    Clock::time_point started_;
    Clock::time_point ended_;
    std::atomic<bool> over_{false};
};

// A load of sockets run by one io thread. Handlers and counts belong to that
// thread; outcome() reads them once it has been joined.
class AsioLoad : public Load {
  public:
    // Closing is posted to the io thread because the sockets belong to it. A second call finds the
    // thread already joined, and its posted handler is never run, because the context has stopped
    // by then.
    void stop() final {
        asio::post(io_, [this] {
            close_all();
            // Lets run() return once the handlers of the operations just cancelled have been
            // called. With the guard still in place the join below would never end.
            work_.reset();
        });
        if (thread_.joinable()) thread_.join();
    }

  protected:
    // Called by begin() once the first operations are under way.
    void run_io() {
        // Started last in begin(), so the calling thread can fill the connection list and start
        // the first operations without any handler running beside it.
        thread_ = std::thread([this] { io_.run(); });
    }
    // Runs on the io thread, from the handler posted by stop(). It must cancel whatever is still
    // pending, timers included, or stop() waits for it.
    virtual void close_all() = 0;

    // Lives in the base class so that it is built before the sockets and timers of the derived
    // loads and destroyed after them.
    asio::io_context io_;

  private:
    // Keeps run() going even when the agent has ended every connection and nothing is pending, so
    // the io thread is still there to take the closing work from stop().
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_;
};

// WebSocket connections that each send one big message, then stay open,
// reading whatever comes (pings and close frames included).
class BigMessages : public AsioLoad {
  public:
    // Pads the JSON text so that the whole message, not just its content, is `message_bytes` long.
    // Head and tail take 31 + 2 bytes, so a 4 MiB message (4,194,304 bytes) holds 4,194,271 times
    // 'a'. `message_bytes` must be at least 33, or the unsigned subtraction wraps around.
    BigMessages(int count, std::size_t message_bytes) : count_(count) {
        const std::string head = R"({"type": "output", "content": ")";
        const std::string tail = R"("})";
        message_ = head + std::string(message_bytes - head.size() - tail.size(), 'a') + tail;
    }

    std::string outcome() const override {
        // The size is shifted down to whole MiB, so a message that is not a multiple of 1 MiB is
        // reported rounded down.
        std::string text = std::to_string(connected_) + " connected, " + std::to_string(upgraded_) +
                           " upgraded, " + std::to_string(sent_) + " messages of " +
                           std::to_string(message_.size() >> 20) + " MiB sent whole, " +
                           std::to_string(received_) + " messages received; " +
                           ended_.describe("ended");
        if (!refusals_.empty()) text += "; upgrade refused: " + describe_counts(refusals_);
        if (!endings_.empty()) text += "; how: " + describe_counts(endings_);
        return text;
    }

  private:
    // Handlers keep references to these objects, so each is held by a unique_ptr: its address
    // stays the same while the vector grows.
    struct Connection {
        explicit Connection(asio::io_context& io) : ws(io) {}
        websocket::stream<tcp::socket> ws;
        http::response<http::string_body> response;
        beast::flat_buffer buffer;
        // Set at the first ending or refusal, so that a connection is counted once however many of
        // its operations fail.
        bool ended = false;
    };

    // Starts a chain per connection: connect, upgrade, then a read loop and one write side by
    // side. A connect or handshake that fails goes through end() as well and so shows among the
    // endings, with the step named in its cause.
    void begin(int port) override {
        for (int i = 0; i < count_; ++i) {
            auto& c = *connections_.emplace_back(std::make_unique<Connection>(io_));
            c.ws.next_layer().async_connect(loopback(port), [this, &c](error_code ec) {
                if (ec) return end(c, "connect: " + ec.message());
                ++connected_;
                c.ws.async_handshake(c.response, "127.0.0.1", "/", [this, &c](error_code ec2) {
                    if (ec2 && c.response.result_int() != 0) {
                        // Answered, but not upgraded: counted apart from those ended.
                        c.ended = true;
                        ++refusals_["HTTP " + std::to_string(c.response.result_int())];
                        return;
                    }
                    if (ec2) return end(c, "handshake: " + ec2.message());
                    ++upgraded_;
                    // Reading starts before the write because Beast handles pings and close frames
                    // only within a read. One read and one write may be pending on a stream at the
                    // same time.
                    read(c);
                    c.ws.text(true);
                    // All connections write from the one `message_`, so 100 of them need 4 MiB
                    // here and not 400. It must stay unchanged while writes are pending.
                    c.ws.async_write(asio::buffer(message_), [this](error_code ec3, std::size_t) {
                        // A failed write only leaves the count as it is. After the upgrade it is
                        // the read loop that records how a connection ended, so the same ending is
                        // not noted twice.
                        if (!ec3) ++sent_;
                    });
                });
            });
        }
        run_io();
    }

    // Calls itself from its own handler until a read fails, which is how the end of the connection
    // is noticed.
    void read(Connection& c) {
        c.ws.async_read(c.buffer, [this, &c](error_code ec, std::size_t) {
            if (ec) return end(c, how_it_ended(c.ws, ec));
            ++received_;
            // The content is of no interest. Without this the buffer would keep each message and
            // grow with the next.
            c.buffer.consume(c.buffer.size());
            read(c);
        });
    }

    // The close frame's code and reason when one came, even if the socket
    // then failed (a close frame that arrives while our write is stuck).
    static std::string how_it_ended(const websocket::stream<tcp::socket>& ws, error_code ec) {
        const websocket::close_reason& reason = ws.reason();
        // No close frame arrived, so the socket error is all there is to tell. Otherwise code 1009
        // with the reason "too big" gives: close 1009 "too big"; with an empty reason just: close
        // 1009.
        if (reason.code == websocket::close_code::none) return ec.message();
        std::string text = "close " + std::to_string(reason.code);
        if (!reason.reason.empty())
            text += " \"" + std::string(reason.reason.data(), reason.reason.size()) + "\"";
        return text;
    }

    // Ignores what comes after stop_counting(): by then connections end because the agent is
    // shutting down or because close_all() cancelled their reads, neither of which is an answer to
    // the load.
    void end(Connection& c, const std::string& how) {
        if (c.ended || over()) return;
        c.ended = true;
        ended_.add(since_start());
        ++endings_[how];
    }

    // Closes the TCP sockets directly, with no WebSocket closing handshake, so it does not depend
    // on the agent still answering. Pending operations then complete with an error, and end()
    // drops them.
    void close_all() override {
        for (auto& c : connections_) {
            error_code ignored;
            c->ws.next_layer().close(ignored);
        }
    }

    int count_;
    std::string message_;
    std::vector<std::unique_ptr<Connection>> connections_;
    int connected_ = 0;
    int upgraded_ = 0;
    int sent_ = 0;
    int received_ = 0;
    Endings ended_;
    // Upgrades answered with an HTTP status instead, by status. They are not part of `ended_`.
    std::map<std::string, int> refusals_;
    // Causes of the endings in `ended_`. end() updates both together, so these counts add up to
    // its count.
    std::map<std::string, int> endings_;
};

// TCP connections that never finish their HTTP request: silent, or sending
// a WebSocket upgrade request a few bytes every second.
class HalfOpen : public AsioLoad {
  public:
    // With 0 bytes a second the connections stay silent: begin() then never starts the timer.
    HalfOpen(int count, std::size_t bytes_per_second)
        : count_(count), bytes_per_second_(bytes_per_second) {}

    std::string outcome() const override {
        std::string text =
            std::to_string(connected_) + " of " + std::to_string(count_) + " connected";
        if (bytes_per_second_ > 0) text += ", " + std::to_string(bytes_sent_) + " bytes sent";
        text += "; " + ended_.describe("closed");
        if (!replies_.empty()) text += "; replies: " + describe_counts(replies_);
        if (!failures_.empty()) text += "; failures: " + describe_counts(failures_);
        return text;
    }

  private:
    struct Connection {
        explicit Connection(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        std::array<char, 512> incoming{};
        // Offset into `request_` of the next byte to send, moved on only when a write has
        // completed.
        std::size_t sent = 0;
        // True from a successful connect to the first ending. tick() skips connections where it is
        // false, and end() does not count them.
        bool open = false;
        // At most one write is pending per connection. A second async_write started before the
        // first is done could mix the bytes of both.
        bool writing = false;
        bool replied = false;
    };

    void begin(int port) override {
        // Writes point straight into this string, so it is built before any of them and not
        // changed afterwards. With a five-digit port it has 154 bytes: at 3 bytes a second that
        // takes 52 ticks, well beyond the default 15 s. A run longer than about 52 s would let the
        // requests complete.
        request_ = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n";
        for (int i = 0; i < count_; ++i) {
            auto& c = *connections_.emplace_back(std::make_unique<Connection>(io_));
            c.socket.async_connect(loopback(port), [this, &c](error_code ec) {
                if (ec) {
                    // Connections that never came about are listed apart, by cause, and not among
                    // those the agent closed.
                    if (!over()) ++failures_["connect: " + ec.message()];
                    return;
                }
                ++connected_;
                c.open = true;
                // Silent connections read too: a pending read is what reveals that the agent has
                // closed one.
                read(c);
            });
        }
        // No connection is open yet, as the io thread that runs the connect handlers starts only
        // below. So this first call sends nothing and just sets the timer; the first bytes go out
        // a second later.
        if (bytes_per_second_ > 0) tick();
        run_io();
    }

    void read(Connection& c) {
        c.socket.async_read_some(
            asio::buffer(c.incoming), [this, &c](error_code ec, std::size_t n) {
                // An orderly close by the agent arrives here too, as an end-of-file error.
                if (ec) return end(c);
                if (!c.replied) {
                    // The status line of whatever the agent answered.
                    const std::string head(c.incoming.data(), n);
                    // Cut at the first carriage return, or at 40 characters when there is none:
                    // find() then gives npos and min() picks the 40. "HTTP/1.1 408 Request
                    // Timeout\r\n..." is counted as "HTTP/1.1 408 Request Timeout".
                    ++replies_[head.substr(0, std::min(head.find('\r'), std::size_t{40}))];
                    c.replied = true;
                }
                read(c);
            });
    }

    // Every second, the next few bytes on each connection still open.
    void tick() {
        for (auto& each : connections_) {
            Connection& c = *each;
            // Leaves out connections that are not open, those whose last write is still pending
            // and those that have sent everything. A connection the agent is slow to read from
            // thus falls behind instead of queueing writes.
            if (!c.open || c.writing || c.sent >= request_.size()) continue;
            // The last piece may be shorter: after 51 pieces of 3 bytes, 153 of 154 are sent and
            // one is left.
            const std::size_t n = std::min(bytes_per_second_, request_.size() - c.sent);
            c.writing = true;
            asio::async_write(c.socket, asio::buffer(request_.data() + c.sent, n),
                              [this, &c](error_code ec, std::size_t written) {
                                  c.writing = false;
                                  // The pending read may report the same ending; end() counts
                                  // whichever comes first.
                                  if (ec) return end(c);
                                  c.sent += written;
                                  if (!over()) bytes_sent_ += written;
                              });
        }
        timer_.expires_after(1s);
        timer_.async_wait([this](error_code ec) {
            // A cancelled wait or the end of counting stops the ticking, so the timer cannot keep
            // the io thread busy after close_all().
            if (!ec && !over()) tick();
        });
    }

    void end(Connection& c) {
        if (!c.open || over()) return;
        c.open = false;
        ended_.add(since_start());
    }

    void close_all() override {
        // Otherwise the join in stop() could wait up to a second for the timer to expire.
        timer_.cancel();
        for (auto& c : connections_) {
            error_code ignored;
            c->socket.close(ignored);
        }
    }

    int count_;
    std::size_t bytes_per_second_;
    std::string request_;
    asio::steady_timer timer_{io_};
    std::vector<std::unique_ptr<Connection>> connections_;
    int connected_ = 0;
    std::size_t bytes_sent_ = 0;
    Endings ended_;
    std::map<std::string, int> replies_;
    std::map<std::string, int> failures_;
};

// What a page elsewhere can make a browser do in a loop: fetch the agent's
// status page, as fast as the answers come, on as many connections as a
// browser opens to one host. `fetch_site` and the rest are what the browser
// says of the request; a cross-site no-cors fetch is what a hostile page
// sends, a navigation what a person's reloads send.
class PageFlood : public AsioLoad {
  public:
    // The three texts go unchanged into the Sec-Fetch-Site, Sec-Fetch-Mode and Sec-Fetch-Dest
    // headers of each request.
    PageFlood(int connections, std::string site, std::string mode, std::string dest)
        : connections_(connections),
          site_(std::move(site)),
          mode_(std::move(mode)),
          dest_(std::move(dest)) {}

    std::string outcome() const override {
        char rate[32];
        // An average over the counted time, so stop_counting() must have been called: 30,000
        // answers in 15 s are shown as 2000 a second.
        std::snprintf(rate, sizeof rate, "%.0f",
                      static_cast<double>(answered_) / counted_seconds());
        std::string text = std::to_string(answered_) + " requests answered (" + rate +
                           " a second) on " + std::to_string(connections_) + " connections";
        if (!replies_.empty()) text += "; replies: " + describe_counts(replies_);
        if (!failures_.empty()) text += "; failures: " + describe_counts(failures_);
        return text;
    }

  private:
    // One place among the parallel connections. Its socket is closed and connected anew for each
    // request, so there are never more requests in flight than places.
    struct Exchange {
        explicit Exchange(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        std::string reply;
        std::array<char, 16384> incoming{};
    };

    void begin(int port) override {
        // Kept because next() connects again for each request, long after begin() has returned.
        port_ = port;
        request_ = "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                   "\r\nSec-Fetch-Site: " + site_ + "\r\nSec-Fetch-Mode: " + mode_ +
                   "\r\nSec-Fetch-Dest: " + dest_ + "\r\n\r\n";
        for (int i = 0; i < connections_; ++i) {
            next(*exchanges_.emplace_back(std::make_unique<Exchange>(io_)));
        }
        run_io();
    }

    // One round is next(), read() and next() again, with failed() as the detour on errors. Once
    // counting is over no new round begins, which leaves the io thread without work and lets
    // stop() finish.
    void next(Exchange& e) {
        if (over()) return;
        error_code ignored;
        // A socket that has been connected cannot be connected again. After the close,
        // async_connect opens a new one; on the very first round there is nothing to close.
        e.socket.close(ignored);
        e.reply.clear();
        e.socket.async_connect(loopback(port_), [this, &e](error_code ec) {
            if (ec) return failed(e, "connect: " + ec.message());
            asio::async_write(e.socket, asio::buffer(request_),
                              [this, &e](error_code wec, std::size_t) {
                                  if (wec) return failed(e, "write: " + wec.message());
                                  read(e);
                              });
        });
    }

    // The agent closes the connection after each answer.
    void read(Exchange& e) {
        e.socket.async_read_some(
            asio::buffer(e.incoming), [this, &e](error_code ec, std::size_t n) {
                e.reply.append(e.incoming.data(), n);
                if (!ec) return read(e);
                // The end of the stream is the normal end of an answer, and a reset is accepted as
                // one too. Other errors count as failures and take the delayed retry.
                if (ec != asio::error::eof && ec != asio::error::connection_reset)
                    return failed(e, "read: " + ec.message());
                if (!over()) {
                    ++answered_;
                    ++replies_[e.reply.substr(0, std::min(e.reply.find('\r'), std::size_t{40}))];
                }
                next(e);
            });
    }

    // Counts the cause and tries again 100 ms later. Operations cancelled by close_all() end up
    // here as well and are dropped once counting is over.
    void failed(Exchange& e, const std::string& what) {
        if (over()) return;
        ++failures_[what];
        // Not in a tight loop when the agent is gone.
        auto timer = std::make_shared<asio::steady_timer>(io_, 100ms);
        // The handler holds the shared_ptr, which keeps the timer alive after this function
        // returns. close_all() does not cancel it, so stop() may take up to 100 ms longer; next()
        // then returns at once.
        timer->async_wait([this, &e, timer](error_code) { next(e); });
    }

    void close_all() override {
        for (auto& e : exchanges_) {
            error_code ignored;
            e->socket.close(ignored);
        }
    }

    int connections_;
    std::string site_, mode_, dest_;
    int port_ = 0;
    std::string request_;
    std::vector<std::unique_ptr<Exchange>> exchanges_;
    long answered_ = 0;
    std::map<std::string, int> replies_;
    std::map<std::string, int> failures_;
};

// The same from a real page elsewhere: headless Chromium opens a page from a
// made-up foreign name (served by the benchmark) that fetches the status
// page in loops, as fast as the browser goes. The page says how many it made.
class BrowserPageFlood : public Load {
  public:
    // Derives from Load directly: the requests come from a separate browser process, so there is
    // no io thread to run here.
    explicit BrowserPageFlood(int loops) : loops_(loops) {}

    void stop() override {
        // Empty before begin() and after the first stop(), which makes a repeated call harmless.
        if (browser_) {
            browser_->signal(SIGTERM);
            browser_->wait_exit(10s);
            browser_.reset();
        }
    }

    // The page reports its count once a second: the rate is taken between
    // its first and last report, so the browser's start does not count.
    std::string outcome() const override {
        std::vector<long> counts;
        for (const auto& report : server_.reports()) {
            if (report.kind == "count") counts.push_back(std::stol(report.text));
        }
        char rate[32] = "-";
        // Two reports are needed for a rate; with fewer it stays "-". Totals of 100, 160 and 220
        // span two intervals of a second: (220 - 100) / 2 = 60 fetches a second.
        if (counts.size() > 1) {
            std::snprintf(rate, sizeof rate, "%.0f",
                          static_cast<double>(counts.back() - counts.front()) /
                              static_cast<double>(counts.size() - 1));
        }
        return "a page from a foreign name, " + std::to_string(loops_) +
               " fetch loops: " + std::to_string(counts.empty() ? 0 : counts.back()) +
               " fetches made, " + rate + " a second";
    }

  private:
    void begin(int port) override {
        // The page and its reports use the benchmark's own server, while `agent` names the port to
        // fetch from. The resolver rule below maps the foreign name to loopback, so no DNS entry
        // is needed.
        const std::string url = "http://evil.example:" + std::to_string(server_.port()) +
                                "/flood.html?agent=" + std::to_string(port) +
                                "&report=" + std::to_string(server_.port()) +
                                "&loops=" + std::to_string(loops_);
        browser_ = std::make_unique<quorvane::testing::Process>(std::vector<std::string>{
            CHROMIUM_PROGRAM, "--headless", "--no-sandbox", "--disable-gpu",
            "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check",
            "--disable-background-networking", "--user-data-dir=" + profile_.path().string(),
            "--host-resolver-rules=MAP evil.example 127.0.0.1", url});
    }

    // Static because the initializer of `server_` calls it while the object is still being built.
    static std::map<std::string, std::string> pages() {
        return {{"/flood.html", quorvane::testing::read_file(FLOOD_PAGE).value_or("")}};
    }

    int loops_;
    // Declared before `browser_`, as is the server, so that both outlive the browser process that
    // uses them.
    quorvane::testing::TempDir profile_{"quorvane-bench-chromium"};
    quorvane::testing::PageServer server_{pages()};
    std::unique_ptr<quorvane::testing::Process> browser_;
};

// The attached board writes input and state lines as fast as the agent
// takes them, while the frontend that checked it never reads again.
class BoardFlood : public Load {
  public:
    // Builds one block of whole lines, at least 4096 bytes long, that is written again and again:
    // i0, s0, i2, s1, i4, s2 and so on. The numbers therefore start over with each block.
    explicit BoardFlood(quorvane::testing::PtyBoard& board) : board_(board) {
        for (int k = 0; chunk_.size() < 4096; ++k) {
            chunk_ += "i" + std::to_string(2 * k) + "\n";
            chunk_ += "s" + std::to_string(k) + " display 0123456789 leds 10100101\n";
        }
    }

    // May have to wait for a board write already under way, because the flag is looked at only
    // between two writes.
    void stop() override {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    std::string outcome() const override {
        // Set by stop_counting(), like the byte count it divides: 30 MiB in 15 s are shown as 2048
        // KiB/s.
        const double seconds = counted_seconds();
        char text[160];
        std::snprintf(text, sizeof text,
                      "the board wrote %.1f MiB (%.0f KiB/s) in %.1f s; %d stalls of 5 s with "
                      "nothing taken",
                      static_cast<double>(written_.load()) / 1048576.0,
                      static_cast<double>(written_.load()) / 1024.0 / seconds, seconds,
                      stalls_.load());
        return text;
    }

  private:
    void begin(int) override {
        thread_ = std::thread([this] {
            // Goes by `stopping_` and not by over(): after counting ends the board keeps writing,
            // so the agent has to shut down with the flood still on.
            while (!stopping_) {
                // An exception that left the thread function would terminate the whole benchmark.
                // Here it becomes a stall, and the loop tries the block again.
                try {
                    board_.write(chunk_);
                    // Only blocks written without an exception are added, whole; a block that
                    // stalled adds nothing, even if part of it was taken.
                    if (!over()) written_ += chunk_.size();
                } catch (const std::exception&) {
                    if (!over()) ++stalls_;  // nothing taken for 5 s
                }
            }
        });
    }

    // Belongs to the attached agent, which must outlive this load. run_load() declares the agent
    // first for that reason.
    quorvane::testing::PtyBoard& board_;
    std::string chunk_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::atomic<std::size_t> written_{0};
    std::atomic<int> stalls_{0};
};

// ---- Running one load -------------------------------------------------------

struct AgentUnderTest {
    // start_agent() fills exactly one of the two. Both are held by pointer, so references to the
    // agent or its board stay valid when this struct is moved.
    std::unique_ptr<quorvane::testing::AgentProcess> plain;
    std::unique_ptr<AttachedAgent> attached;  // with the board checked and relaying
    quorvane::testing::AgentProcess& process() { return attached ? attached->agent : *plain; }
};

// Describes a load without starting anything, so the whole list can be built up front and each
// agent started only when its turn comes.
struct LoadPlan {
    std::string name;
    // Also decides what the probes wait for: a relayed board line instead of the answer to a
    // check.
    bool with_board;
    std::optional<rlim_t> agent_fd_limit;  // the agent's soft limit, when not ours
    bool probed;                           // with frontend probes meanwhile
    // Called once the agent runs, because the board flood needs the board attached to it.
    std::function<std::unique_ptr<Load>(AgentUnderTest&)> make;
};

// An empty optional means that the figure does not exist, and print_row() words it accordingly: no
// `died_at` means the agent lived through the load, and no `exit_after_term` on such an agent
// means it did not exit in time after SIGTERM.
struct Row {
    std::optional<double> peak_mib;
    double cpu_seconds = 0;
    double load_seconds = 0;
    ProbeTally probes;
    std::optional<double> died_at;  // seconds into the load
    std::optional<int> exit_status;
    std::optional<double> exit_after_term;
    std::string load_outcome;
    std::string agent_command;
    std::string log_tail;
};

// A child inherits the descriptor limit, so this program takes on the agent's limit just for the
// start and then returns to its own. It needs the higher one itself: load 5 holds 1,500 sockets
// against an agent limited to 1024.
AgentUnderTest start_agent(const LoadPlan& plan) {
    std::optional<rlim_t> ours;
    if (plan.agent_fd_limit) ours = set_soft_fd_limit(*plan.agent_fd_limit);
    AgentUnderTest agent;
    try {
        if (plan.with_board) {
            agent.attached = std::make_unique<AttachedAgent>();
        } else {
            agent.plain = std::make_unique<quorvane::testing::AgentProcess>();
        }
    } catch (...) {
        // Without this a failed start would leave the low limit in force for the loads that
        // follow.
        if (ours) set_soft_fd_limit(*ours);
        throw;
    }
    if (ours) set_soft_fd_limit(*ours);
    // The exception carries the agent's log, which run() prints in place of the row.
    if (!agent.process().wait_for_log("Quorvane Agent started on"))
        throw std::runtime_error("the agent did not start: " + agent.process().log());
    return agent;
}

// Measures one load from start to finish: start the agent, put it under load, sample it until the
// time is up or it dies, send it SIGTERM with the load still on, and only then end the load and
// ask for its outcome.
Row run_load(const LoadPlan& plan, std::chrono::seconds duration) {
    AgentUnderTest agent = start_agent(plan);
    auto& process = agent.process();
    const pid_t pid = process.pid();
    Row row;
    row.agent_command =
        quorvane::testing::AgentProcess::executable() + " --port " + std::to_string(process.port());
    // Read after the start-up, so the CPU figure covers the load alone. The peak memory does
    // include the start-up.
    const double cpu_before = process_times(pid).cpu_seconds;
    double cpu_last = cpu_before;

    std::unique_ptr<Load> load = plan.make(agent);
    const auto start = Clock::now();
    load->start(process.port());
    // Its threads are joined on every way out (stop() may run twice).
    const std::unique_ptr<Load, void (*)(Load*)> stopper(load.get(), [](Load* l) { l->stop(); });
    // Declared after the load and its guard, so that if something throws the probes stop first,
    // then the load, and the agent goes last.
    std::optional<FrontendProbes> probes;
    if (plan.probed) {
        probes.emplace(process.port(),
                       plan.with_board ? ProbeAnswer::board_line : ProbeAnswer::check_reply,
                       probe_every, probe_limit);
    }

    // VmHWM is a high-water mark; sampling it as we go keeps the last figure
    // of an agent that dies, whose /proc entry loses its memory fields.
    const auto end = start + duration;
    while (Clock::now() < end) {
        try {
            // If either reading fails, the figures of the last good sample stand. An agent that
            // dies before the first one leaves the peak empty and the CPU time at 0.
            row.peak_mib = static_cast<double>(status_kib(pid, "VmHWM")) / 1024.0;
            cpu_last = process_times(pid).cpu_seconds;
        } catch (const std::exception&) {
        }
        if (quorvane::testing::process_gone(pid, true)) {
            row.died_at = seconds_between(start, Clock::now());
            break;
        }
        std::this_thread::sleep_for(sample_every);
    }
    // The time really spent, shorter than `duration` when the agent died. The CPU percentage is
    // taken of this.
    row.load_seconds = seconds_between(start, Clock::now());
    // Counting and probing both end before SIGTERM is sent, so that connections closed by the
    // shutdown are not booked as reactions to the load and no probe fails because of it.
    load->stop_counting();
    if (probes) row.probes = probes->stop();
    row.cpu_seconds = cpu_last - cpu_before;

    // Stopped while the load still holds its connections: shutdown must not
    // wait for them.
    if (!row.died_at) {
        const auto term = Clock::now();
        process.signal(SIGTERM);
        row.exit_status = process.wait_exit(10s);
        // Set only if the exit was seen within the 10 s, so whenever this has a value
        // `exit_status` has one too. print_row() relies on that.
        if (row.exit_status) row.exit_after_term = seconds_between(term, Clock::now());
    } else {
        row.exit_status = process.wait_exit(1s);
    }
    // The outcome may be read only after this, when the threads that write its counts have been
    // joined.
    load->stop();
    row.load_outcome = load->outcome();
    if (row.died_at) {
        const std::string log = process.log();
        // Its last few whole lines.
        const std::size_t from = log.size() > 600 ? log.find('\n', log.size() - 600) : 0;
        // For a log of 1000 bytes the search starts at byte 400; with the next line break at 450
        // the tail begins at 451. A log of up to 600 bytes is kept whole, and so is a longer one
        // with no line break in its last 600 bytes.
        row.log_tail = from == std::string::npos ? log : log.substr(from == 0 ? 0 : from + 1);
    }
    return row;
}

// Figures that were not measured are printed as "-".
void print_row(const LoadPlan& plan, const Row& row) {
    char peak[16] = "-";
    if (row.peak_mib) std::snprintf(peak, sizeof peak, "%.1f", *row.peak_mib);
    char greeting[32] = "-";
    // One probe without a greeting makes the slowest time meaningless, so the number of such
    // probes is shown instead: ">2000 (3)" for three.
    if (row.probes.not_greeted > 0) {
        std::snprintf(greeting, sizeof greeting, ">2000 (%d)", row.probes.not_greeted);
    } else if (row.probes.attempted > 0) {
        std::snprintf(greeting, sizeof greeting, "%.0f", row.probes.slowest_greeting_ms);
    }
    char alive[40] = "yes";
    if (row.died_at) std::snprintf(alive, sizeof alive, "DIED at %.1f s", *row.died_at);
    const std::string probes = row.probes.attempted == 0 ? "-"
                                                         : std::to_string(row.probes.served) + "/" +
                                                               std::to_string(row.probes.attempted);
    // The percentage is of one core: 3 s of CPU time in a load of 15 s is 20.0, and an agent busy
    // on several threads can pass 100.
    std::printf("%-34s %9s %7.2f %6.1f %9s %13s  %s\n", plan.name.c_str(), peak, row.cpu_seconds,
                row.cpu_seconds / row.load_seconds * 100.0, probes.c_str(), greeting, alive);
    std::printf("    agent: %s\n", row.agent_command.c_str());
    std::printf("    load: %s\n", row.load_outcome.c_str());
    if (!row.probes.failures.empty())
        std::printf("    probes not served: %s\n", describe_counts(row.probes.failures).c_str());
    // Three ways to end: dead during the load, exited after SIGTERM, or still running when the
    // wait for that was over.
    if (row.died_at) {
        const std::string status = row.exit_status ? std::to_string(*row.exit_status) : "unknown";
        std::printf("    exit status %s; end of its log:\n%s\n", status.c_str(),
                    row.log_tail.c_str());
    } else if (row.exit_after_term) {
        std::printf("    SIGTERM with the load still connected: exited (status %d) in %.2f s\n",
                    *row.exit_status, *row.exit_after_term);
    } else {
        std::printf("    SIGTERM with the load still connected: still running after 10 s\n");
    }
    std::fflush(stdout);
}

// The order matters for --only, which counts places in this list and not the numbers in the names:
// --only 5 runs "4b" and --only 6 runs the load named "5". A new load in the middle shifts those
// after it, and the legend in run() describes the loads separately.
std::vector<LoadPlan> loads() {
    // Uses the attached board without checking for it, so it may stand only in plans that have
    // `with_board` set.
    const auto flood = [](AgentUnderTest& agent) {
        return std::make_unique<BoardFlood>(agent.attached->board);
    };
    return {
        {"1. 100 x 4 MiB messages", false, std::nullopt, true,
         [](AgentUnderTest&) { return std::make_unique<BigMessages>(100, 4u << 20); }},
        {"2. 1,500 silent connections", false, std::nullopt, true,
         [](AgentUnderTest&) { return std::make_unique<HalfOpen>(1500, 0); }},
        {"3. 3,000 slow upgrade requests", false, std::nullopt, true,
         [](AgentUnderTest&) { return std::make_unique<HalfOpen>(3000, 3); }},
        {"4. board flood, frozen frontend", true, std::nullopt, true, flood},
        // Without probes, which take the frozen frontend's place at once.
        {"4b. the same, no probes", true, std::nullopt, false, flood},
        {"5. fd limit 1024, 1,500 silent", false, 1024, true,
         [](AgentUnderTest&) { return std::make_unique<HalfOpen>(1500, 0); }},
        {"6. a page elsewhere fetching /", false, std::nullopt, true,
         [](AgentUnderTest&) { return std::make_unique<BrowserPageFlood>(6); }},
        {"6b. the same, flat out, no browser", false, std::nullopt, true,
         [](AgentUnderTest&) {
             return std::make_unique<PageFlood>(6, "cross-site", "no-cors", "empty");
         }},
        {"6c. status page reloaded flat out", false, std::nullopt, true,
         [](AgentUnderTest&) {
             return std::make_unique<PageFlood>(6, "none", "navigate", "document");
         }},
    };
}

}  // namespace

// Returns 1 if some load could not be measured. An agent that dies under a load is a result like
// any other and does not change the exit status.
int run(int argc, char** argv) {
    const auto duration = std::chrono::seconds(option(argc, argv, "seconds", 15));
    // 0 stands for all loads.
    const long only = option(argc, argv, "only", 0);
    const rlim_t hard_limit = [] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        return limit.rlim_max;
    }();
    // The loads need thousands of sockets in this process, up to 3,000 for the slow upgrade
    // requests. Agents started from here inherit the raised limit unless their plan sets another.
    set_soft_fd_limit(hard_limit);

    std::string command;
    for (int i = 0; i < argc; ++i) command += (i ? " " : "") + std::string(argv[i]);
    std::printf(
        "hostile: each load on a fresh agent for %lld s; meanwhile a new frontend every "
        "%lld ms\n",
        static_cast<long long>(duration.count()), static_cast<long long>(probe_every.count()));
    std::printf("command: %s\n", command.c_str());
    std::printf("machine: %s\n", machine_summary().c_str());
    // The four figures and texts after the format string must stay in the order of its
    // conversions: the descriptor limit, the probe limit, the check that is sent and the answer to
    // it.
    std::printf(
        "loads:\n"
        "  1. 100 WebSocket connections each send one 4 MiB output message, then stay open,\n"
        "     reading what comes\n"
        "  2. 1,500 TCP connections that send nothing\n"
        "  3. 3,000 TCP connections that send a WebSocket upgrade request, 3 bytes a second\n"
        "  4. a board on a pty writes input and state lines as fast as the agent takes them;\n"
        "     the frontend that checked it never reads again; each probe that connects\n"
        "     becomes the current frontend in its place, so 4b runs without probes\n"
        "  5. the agent started with a soft descriptor limit of 1024; 1,500 silent connections\n"
        "  6. headless Chromium opens a page from a foreign name that fetches the status\n"
        "     page (no-cors) in 6 loops as fast as the browser goes; 6b the same requests\n"
        "     sent by this program as fast as they are answered, on 6 connections; 6c the\n"
        "     same as navigations (allowed), to show what rendering the page costs\n"
        "  Otherwise the agent inherits this program's descriptor limit, raised to %llu.\n"
        "columns:\n"
        "  peak MiB   the agent's peak resident memory (VmHWM): its start-up and this load\n"
        "  CPU s, %%   the agent's CPU time (user + system) during the load; %% of one core\n"
        "  probes     served/attempted: a new WebSocket connection, greeted and answered within\n"
        "             %lld ms of starting to connect. It sends\n"
        "               %s\n"
        "             and waits for\n"
        "               %s\n"
        "             In load 4 it sends nothing and waits for the first relayed board line\n"
        "             (a check would end the relay).\n"
        "  greet ms   the slowest probe's greeting, from the start of connecting; >2000 (n): n\n"
        "             probes got none\n"
        "  alive      whether the agent lived to the end of the load\n"
        "Under each row: the agent's command, what happened to the load's own connections, why\n"
        "probes failed, and how long the agent took to exit on SIGTERM with the load "
        "connected.\n\n",
        static_cast<unsigned long long>(hard_limit),
        static_cast<long long>(std::chrono::milliseconds(probe_limit).count()), probe_check.c_str(),
        quorvane::testing::status("disconnected").c_str());
    // The widths match those of the row in print_row(), so change them together. The longest load
    // name fills the 34 characters of the first column exactly.
    std::printf("%-34s %9s %7s %6s %9s %13s  %s\n", "load", "peak MiB", "CPU s", "CPU %", "probes",
                "greet ms", "alive");

    const auto plans = loads();
    bool failed = false;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (only != 0 && static_cast<long>(i + 1) != only) continue;
        // One load that cannot be measured, say because its agent did not start, costs only its
        // own row.
        try {
            print_row(plans[i], run_load(plans[i], duration));
        } catch (const std::exception& e) {
            // The agent under test is gone with the exception; the next load
            // starts another.
            std::printf("%-34s not measured: %s\n", plans[i].name.c_str(), e.what());
            // Shows the line at once even when the output goes to a pipe or a file, since the next
            // load may take a while.
            std::fflush(stdout);
            failed = true;
        }
    }
    return failed ? 1 : 0;
}
