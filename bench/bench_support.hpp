#pragma once

// Shared pieces of the benchmark programs: a blocking WebSocket client, the
// agent with a pty board attached, figures from /proc, and percentiles.

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <string>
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
