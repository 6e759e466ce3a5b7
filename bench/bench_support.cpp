/*
 * Gives the benchmark programs a blocking WebSocket client, an agent with a board already
 * accepted, background probes that connect as frontends, and readers for process and machine
 * figures. FrontendProbes makes one ProbeAttempt after another on its own thread and hands over
 * the tally when stopped. The process figures come from /proc and so need Linux.
 */
#include "bench_support.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/buffers_to_string.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "wire_texts.hpp"

namespace quorvane::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

BlockingClient::BlockingClient(int port) : ws_(io_) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                                 static_cast<unsigned short>(port));
    // The agent may not be listening yet, so refused connections are retried every 5 ms, for about
    // 5 seconds in all.
    for (int attempt = 0;; ++attempt) {
        beast::error_code ec;
        ws_.next_layer().connect(endpoint, ec);
        if (!ec) break;
        // A socket whose connect failed is closed so that the next attempt opens a fresh one. This
        // overwrites `ec`, which has been tested by then.
        ws_.next_layer().close(ec);
        if (attempt > 1000) throw std::runtime_error("cannot connect to the agent");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1", "/");
}

void BlockingClient::send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
}

std::string BlockingClient::receive() {
    // Reading appends to the buffer, so the previous message has to go first.
    buffer_.clear();
    ws_.read(buffer_);
    return beast::buffers_to_string(buffer_.data());
}

// Plays both sides until the board is accepted: the client asks for a check, the agent requests
// the version over the board port, and the board side answers. The comma expression makes the wait
// for the log line come before the port is read.
AttachedAgent::AttachedAgent()
    : client((agent.wait_for_log("Quorvane Agent started on"), agent.port())) {
    // The letter v and the four numbers 1, 1, 0, 0 that the agent expects of "tm1638". The length
    // is given because the text contains zero bytes and would otherwise end after three
    // characters.
    const std::string version("v\x01\x01\x00\x00", 5);
    if (client.receive().find("agent_status") == std::string::npos)
        throw std::runtime_error("no greeting");
    client.send(R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": ")" +
                board.path() + R"("})");
    if (board.read_until("v\n").empty()) throw std::runtime_error("no version request");
    board.write(version);
    // Other messages may come first and are skipped; a report of wrong firmware ends the wait with
    // an error.
    for (std::string m; (m = client.receive()).find("flashed") == std::string::npos;) {
        if (m.find("wrong_firmware") != std::string::npos)
            throw std::runtime_error("board not accepted");
    }
}

namespace {

using error_code = boost::system::error_code;

// `greeting_ms` stays empty until the greeting arrives. `failure` holds the reason when no answer
// came.
struct ProbeOutcome {
    std::optional<double> greeting_ms;
    bool answered = false;
    std::string failure;
};

// One frontend connection: connect, handshake, greeting, request, answer,
// all within the limit from the start.
class ProbeAttempt {
  public:
    // Only sets up the first step; nothing moves until run() drives the context. The handlers hold
    // a plain `this`, so the object must stay in place meanwhile.
    ProbeAttempt(int port, ProbeAnswer answer) : answer_(answer) {
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                                     static_cast<unsigned short>(port));
        ws_.next_layer().async_connect(endpoint, [this](error_code ec) {
            if (ec) return fail("connect: " + ec.message());
            ws_.next_layer().set_option(tcp::no_delay(true), ec);
            ws_.async_handshake("127.0.0.1", "/", [this](error_code ec2) {
                if (ec2) return fail("handshake: " + ec2.message());
                read_next();
            });
        });
    }

    ProbeOutcome run(std::chrono::milliseconds limit) {
        // The limit counts from construction, not from this call. The wait ends early when an
        // answer or a failure stops the context.
        io_.run_until(start_ + limit);
        if (!outcome_.answered && outcome_.failure.empty()) {
            const std::string within = " within " + std::to_string(limit.count()) + " ms";
            outcome_.failure = outcome_.greeting_ms ? "no answer" + within : "no greeting" + within;
        }
        // Whatever is still pending ends with operation_aborted and starts nothing new.
        error_code ignored;
        ws_.next_layer().close(ignored);
        // A stopped context returns from run() at once, so it has to be restarted before the
        // aborted handlers can run. The outcome is settled by now, and fail() does not replace it.
        io_.restart();
        io_.run();
        return outcome_;
    }

  private:
    void read_next() {
        ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
            if (ec) return fail("read: " + ec.message());
            const std::string message = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            // The first message must be exactly the greeting. Later ones are read and passed over
            // until one counts as the answer.
            if (!outcome_.greeting_ms) {
                if (message != testing::greeting)
                    return fail("first message is not the greeting: " + message.substr(0, 80));
                outcome_.greeting_ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
                // The request goes out only after the greeting. In the other mode nothing is sent,
                // and the probe waits for board traffic to reach it.
                if (answer_ == ProbeAnswer::check_reply) {
                    ws_.text(true);
                    ws_.async_write(asio::buffer(probe_check), [this](error_code ec2, std::size_t) {
                        if (ec2) fail("write: " + ec2.message());
                    });
                }
            } else if (is_answer(message)) {
                outcome_.answered = true;
                return io_.stop();
            }
            read_next();
        });
    }

    bool is_answer(const std::string& message) const {
        if (answer_ == ProbeAnswer::check_reply) return message == testing::status("disconnected");
        // Compares the raw start of the text, so it depends on "type" coming first and on the
        // space after the colon.
        return message.starts_with(R"({"type": "input")") ||
               message.starts_with(R"({"type": "state")");
    }

    void fail(std::string why) {
        // The first reason is kept; errors that follow from closing the socket are not failures of
        // their own.
        if (outcome_.failure.empty() && !outcome_.answered) outcome_.failure = std::move(why);
        io_.stop();
    }

    ProbeAnswer answer_;
    Clock::time_point start_ = Clock::now();
    asio::io_context io_;
    beast::websocket::stream<tcp::socket> ws_{io_};
    beast::flat_buffer buffer_;
    ProbeOutcome outcome_;
};

}  // namespace

FrontendProbes::FrontendProbes(int port, ProbeAnswer answer, std::chrono::milliseconds every,
                               std::chrono::milliseconds limit)
    : thread_([this, port, answer, every, limit] { run(port, answer, every, limit); }) {}

// The probing thread writes the tally without a lock, so it may be read only after the join. A
// probe under way is finished first, which can take up to its limit.
ProbeTally FrontendProbes::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return tally_;
}

void FrontendProbes::run(int port, ProbeAnswer answer, std::chrono::milliseconds every,
                         std::chrono::milliseconds limit) {
    auto next = Clock::now();
    while (!stopping_) {
        const ProbeOutcome outcome = ProbeAttempt(port, answer).run(limit);
        ++tally_.attempted;
        if (outcome.answered) ++tally_.served;
        if (outcome.greeting_ms) {
            tally_.slowest_greeting_ms = std::max(tally_.slowest_greeting_ms, *outcome.greeting_ms);
        } else {
            ++tally_.not_greeted;
        }
        // A probe that was greeted but got no answer counts here and not in `not_greeted`.
        if (!outcome.answered) ++tally_.failures[outcome.failure];
        // Keeps a steady pace without catching up. With `every` at 100 ms, a probe of 30 ms is
        // followed by a pause of 70 ms; after one of 250 ms the next starts at once, and the
        // missed turns are not made up.
        next = std::max(next + every, Clock::now());
        while (!stopping_ && Clock::now() < next) {
            // Sleeps in short slices so that stop() is noticed soon.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

rlim_t set_soft_fd_limit(rlim_t soft) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit failed");
    const rlim_t previous = limit.rlim_cur;
    // Only the soft limit changes, and it cannot exceed the hard one: asking for 100000 under a
    // hard limit of 4096 sets 4096. The previous value is returned so that the caller can restore
    // it.
    limit.rlim_cur = std::min(soft, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit failed");
    return previous;
}

// Returns the number after "id" in an input message, so {"type": "input", "id": 42} gives 42.
// Other messages, and inputs without an id, give -1. The text is searched, not parsed, so the
// spacing must match.
std::int64_t input_id(const std::string& message) {
    static const std::string key = R"("id": )";
    const auto at = message.find(key);
    if (message.find(R"("type": "input")") == std::string::npos || at == std::string::npos)
        return -1;
    return std::strtoll(message.c_str() + at + key.size(), nullptr, 10);
}

ProcessTimes process_times(pid_t pid) {
    ProcessTimes times{0, 0, 0};
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or a parenthesis, so
    // fields are counted from the last one. Skipping two characters leads to the state field.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // After the command: state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        // These are clock ticks: at 100 ticks per second, 250 ticks add 2.5 seconds.
        if (i == 14 || i == 15) times.cpu_seconds += std::stod(field) / tick;
    }
    // Run time and context switches are summed over the threads alive now; those of threads
    // already ended are not in the sums.
    for (const auto& task : std::filesystem::directory_iterator(base + "/task")) {
        std::ifstream schedstat(task.path() / "schedstat");
        double run_ns = 0;
        if (schedstat >> run_ns) times.run_seconds += run_ns / 1e9;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                times.context_switches += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return times;
}

// Nearest-rank percentile. For five values and q = 0.5 the rank is ceil(2.5) = 3, the middle
// value. The clamp makes q = 0 give the smallest value, and an empty list gives 0.
double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

long option(int argc, char** argv, const std::string& name, long fallback) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == "--" + name && i + 1 < argc) return std::stol(argv[i + 1]);
    }
    // Reached only when the option was not found. Every other argument must then be an option
    // name, so a stray word ends the program with the usage text instead of silently giving the
    // fallback.
    for (int i = 1; i < argc; i += 2) {
        if (std::string(argv[i]).rfind("--", 0) != 0) {
            std::cerr << "usage: " << argv[0] << " [--option value]...\n";
            std::exit(2);
        }
    }
    return fallback;
}

std::string machine_summary() {
    utsname u{};
    ::uname(&u);
    // Stays in place where /proc/cpuinfo has no "model name" line.
    std::string cpu = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    return cpu + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores, " +
           u.sysname + " " + u.release;
}

}  // namespace quorvane::bench
