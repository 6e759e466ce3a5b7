#pragma once

// Shared pieces of the benchmark programs: a blocking WebSocket client, the
// agent with a pty board attached, frontend probes, figures from /proc, and
// percentiles.

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.hpp"
#include "processes.hpp"
#include "pty_board.hpp"

namespace quorvane::bench {

using Clock = std::chrono::steady_clock;

// A frontend that reads on the calling thread, one message at a time.
class BlockingClient {
  public:
    explicit BlockingClient(int port);
    void send(const std::string& text);
    // The next message; throws when the connection ends.
    std::string receive();

  private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
};

// The built agent with a tm1638 board on a pty, checked and relaying.
struct AttachedAgent {
    AttachedAgent();
    testing::AgentProcess agent;
    testing::PtyBoard board;
    BlockingClient client;
};

// What a probe waits for once it has been greeted.
enum class ProbeAnswer {
    check_reply,  // the answer to `probe_check`: "disconnected"
    board_line,   // it sends nothing; the first relayed input or state line
};

// A check for a port that does not exist, which needs no board to answer.
inline const std::string probe_check =
    R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": "/nonexistent/tty"})";

struct ProbeTally {
    int attempted = 0;
    int served = 0;                       // greeted and answered in time
    int not_greeted = 0;                  // no greeting in time
    double slowest_greeting_ms = 0;       // of those greeted, from the start of connecting
    std::map<std::string, int> failures;  // why probes were not served
};

// A real frontend, again and again: every `every` a new WebSocket connection
// that must be greeted and answered within `limit` of starting to connect.
// Probes run one after the other on a thread of their own, so a slow one
// delays the next.
class FrontendProbes {
  public:
    FrontendProbes(int port, ProbeAnswer answer, std::chrono::milliseconds every,
                   std::chrono::milliseconds limit);
    ~FrontendProbes() { stop(); }
    FrontendProbes(const FrontendProbes&) = delete;
    FrontendProbes& operator=(const FrontendProbes&) = delete;

    // Waits for the probe under way; the tally is final after it.
    ProbeTally stop();

  private:
    void run(int port, ProbeAnswer answer, std::chrono::milliseconds every,
             std::chrono::milliseconds limit);

    std::atomic<bool> stopping_{false};
    ProbeTally tally_;
    std::thread thread_;
};

// Sets this process's soft descriptor limit (at most the hard one), which
// children started afterwards inherit; returns the limit it replaces.
rlim_t set_soft_fd_limit(rlim_t soft);

// The "id" of an input message, or -1 for any other message.
std::int64_t input_id(const std::string& message);

struct ProcessTimes {
    double cpu_seconds;              // user + system, all threads, in 10 ms ticks
    double run_seconds;              // time on a CPU, all threads, from schedstat (ns)
    std::uint64_t context_switches;  // voluntary + involuntary, all threads
};
ProcessTimes process_times(pid_t pid);
// A /proc/<pid>/status field in KiB ("VmRSS", "VmHWM").
using testing::status_kib;

// Sorted copy's value at fraction `q` (0..1) by nearest rank.
double percentile(std::vector<double> values, double q);

// The integer given as "--name value", or `fallback`.
long option(int argc, char** argv, const std::string& name, long fallback);

std::string machine_summary();

}  // namespace quorvane::bench

// Each benchmark program defines this: it prints the figures and returns the
// exit status. The shared main() calls it.
int run(int argc, char** argv);
