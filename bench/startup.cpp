// Start-up: from exec of the agent to its port accepting a TCP connection,
// and to a WebSocket greeting, over many starts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>

#include "bench_support.hpp"
#include "ws_client.hpp"

extern char** environ;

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
        std::vector<std::string> args = {quorvane::testing::AgentProcess::executable(), "--port",
                                         std::to_string(port)};
        std::vector<char*> argv_ptrs;
        for (auto& a : args) argv_ptrs.push_back(a.data());
        argv_ptrs.push_back(nullptr);
        // The agent logs its start line once it listens; waiting on that pipe
        // costs no CPU, unlike probing the port in a loop on a busy machine.
        int err_pipe[2];
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return 1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

        const auto start = Clock::now();
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv_ptrs[0], &actions, nullptr, argv_ptrs.data(), environ) != 0)
            return 1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(err_pipe[1]);
        std::string log;
        char chunk[512];
        while (log.find("started on") == std::string::npos) {
            const ssize_t n = ::read(err_pipe[0], chunk, sizeof chunk);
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
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ::close(err_pipe[0]);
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
