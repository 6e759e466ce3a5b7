// Start-up: from exec of the agent to its port accepting a TCP connection,
// and to a WebSocket greeting, over many starts.

#include <unistd.h>

#include <cstdio>

#include "bench_support.hpp"
#include "child_process.hpp"
#include "ws_client.hpp"

using namespace quorvane::bench;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int run(int argc, char** argv) {
    const long runs = option(argc, argv, "runs", 50);
    std::vector<double> accepting;
    std::vector<double> greeted;
    for (long r = 0; r < runs; ++r) {
        const int port = quorvane::testing::free_port();
        // The agent logs its start line once it listens; waiting on that pipe
        // costs no CPU, unlike probing the port in a loop on a busy machine.
        quorvane::ChildOptions options;
        options.out = quorvane::ChildOptions::Output::inherit;
        options.err = quorvane::ChildOptions::Output::handover;
        options.die_with_us = false;  // the quicker start, as a user's shell makes it

        const auto start = Clock::now();
        quorvane::ChildProcess agent(quorvane::testing::AgentProcess::executable(),
                                     {"--port", std::to_string(port)}, std::move(options));
        const int err_pipe = static_cast<int>(agent.take_output(quorvane::OutputStream::err));
        std::string log;
        char chunk[512];
        while (log.find("started on") == std::string::npos) {
            const ssize_t n = ::read(err_pipe, chunk, sizeof chunk);
            if (n <= 0) return 1;
            log.append(chunk, static_cast<std::size_t>(n));
        }
        asio::io_context io;
        tcp::socket probe(io);
        probe.connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
        accepting.push_back(ms_since(start));
        BlockingClient client(port);
        client.receive();
        greeted.push_back(ms_since(start));
        (void)agent.stop(std::chrono::seconds(5));
        ::close(err_pipe);
    }
    std::printf("machine: %s\n", machine_summary().c_str());
    std::printf("start-up: exec to accepting, over %ld starts\n", runs);
    std::printf("  accepting TCP: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
                percentile(accepting, 0.5), percentile(accepting, 0.9), percentile(accepting, 1.0));
    std::printf("  greeted:       median %.2f ms, p90 %.2f ms, max %.2f ms\n",
                percentile(greeted, 0.5), percentile(greeted, 0.9), percentile(greeted, 1.0));
    std::printf("  target: median under 20 ms\n");
    return 0;
}
