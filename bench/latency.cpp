// Latency of one board line: from its last byte written on the pty to the
// frontend holding the message, at a steady pace. The floor is the same pty
// relayed to a TCP socket by socat, measured the same way.
#include <netinet/tcp.h>
#include <time.h>

#include <spawn.h>
#include <sys/wait.h>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "bench_support.hpp"

extern char** environ;

using namespace quorvane::bench;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Run {
    std::vector<Clock::time_point> written;
    std::vector<Clock::time_point> received;
};

// Writes lines i<2k> (input id k) at a fixed pace, recording when each
// write returned.
void pace_lines(quorvane::testing::PtyBoard& board, Run& run, long count, long interval_us) {
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (long k = 0; k < count; ++k) {
        next.tv_nsec += interval_us * 1000;
        while (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        board.write("i" + std::to_string(2 * k) + "\n");
        run.written[static_cast<std::size_t>(k)] = Clock::now();
    }
}

std::vector<double> latencies_us(const Run& run, long skip) {
    std::vector<double> out;
    for (std::size_t k = static_cast<std::size_t>(skip); k < run.written.size(); ++k) {
        if (run.received[k] == Clock::time_point{}) throw std::runtime_error("a line was lost");
        out.push_back(
            std::chrono::duration<double, std::micro>(run.received[k] - run.written[k]).count());
    }
    return out;
}

std::vector<double> measure_agent(long count, long interval_us, long skip) {
    AttachedAgent attached;
    Run run{std::vector<Clock::time_point>(static_cast<std::size_t>(count)),
            std::vector<Clock::time_point>(static_cast<std::size_t>(count))};
    std::thread reader([&] {
        try {
            for (long seen = 0; seen < count;) {
                const std::string message = attached.client.receive();
                const auto now = Clock::now();
                const std::int64_t id = input_id(message);
                if (id < 0 || id >= count) continue;
                run.received[static_cast<std::size_t>(id)] = now;
                ++seen;
            }
        } catch (const std::exception&) {
            // Lines never received show up as lost below.
        }
    });
    pace_lines(attached.board, run, count, interval_us);
    reader.join();
    return latencies_us(run, skip);
}

std::vector<double> measure_socat(long count, long interval_us, long skip) {
    quorvane::testing::PtyBoard board;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string target =
        "TCP:127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + ",nodelay";
    const std::string source = "OPEN:" + board.path() + ",raw,echo=0";
    std::vector<std::string> args = {"socat", "-u", source, target};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start socat");
    tcp::socket socket = acceptor.accept();

    Run run{std::vector<Clock::time_point>(static_cast<std::size_t>(count)),
            std::vector<Clock::time_point>(static_cast<std::size_t>(count))};
    // socat opens the pty before it connects, so it is reading by now.
    std::thread reader([&] {
        try {
            std::string pending;
            char chunk[4096];
            for (long seen = 0; seen < count;) {
                const std::size_t n = socket.read_some(asio::buffer(chunk));
                const auto now = Clock::now();
                pending.append(chunk, n);
                std::size_t start = 0;
                for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
                     start = end + 1) {
                    const long id = std::stol(pending.substr(start + 1, end - start - 1)) / 2;
                    run.received[static_cast<std::size_t>(id)] = now;
                    ++seen;
                }
                pending.erase(0, start);
            }
        } catch (const std::exception&) {
            // Lines never received show up as lost below.
        }
    });
    pace_lines(board, run, count, interval_us);
    reader.join();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return latencies_us(run, skip);
}

void report(const char* name, const std::vector<double>& us) {
    std::printf("  %-8s p50 %8.1f us   p99 %8.1f us   max %8.1f us   (%zu lines)\n", name,
                percentile(us, 0.50), percentile(us, 0.99), percentile(us, 1.0), us.size());
}

}  // namespace

int run(int argc, char** argv) {
    const long lines = option(argc, argv, "lines", 10000);
    const long interval_us = option(argc, argv, "interval-us", 500);
    const long warm_up = option(argc, argv, "warm-up", 100);
    const long total = lines + warm_up;

    std::printf(
        "latency: board line (pty) -> frontend message, %ld lines every %ld us"
        " after %ld warm-up lines\n",
        lines, interval_us, warm_up);
    const auto agent = measure_agent(total, interval_us, warm_up);
    const auto floor = measure_socat(total, interval_us, warm_up);
    report("agent", agent);
    report("socat", floor);
    std::printf("  ratio agent/socat: p50 %.2f   p99 %.2f\n",
                percentile(agent, 0.5) / percentile(floor, 0.5),
                percentile(agent, 0.99) / percentile(floor, 0.99));
    std::printf("  targets: p50 < 100 us, p99 < 500 us, ratio < 3\n");
    return 0;
}

// An escaping error still unwinds, so the agent started here is stopped.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
