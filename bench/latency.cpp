// Latency of one board line: from its last byte written on the pty to the
// frontend holding the message, at a steady pace. The floor is the same pty
// relayed to a TCP socket by socat, measured the same way. Both relays run
// side by side and take turns in blocks of lines, so a slow spell of the
// machine falls on both rather than on whichever happened to run then.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>

#include "bench_support.hpp"
#include "child_process.hpp"

using namespace quorvane::bench;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Run {
    explicit Run(long count)
        : written(static_cast<std::size_t>(count)), received(static_cast<std::size_t>(count)) {}
    std::vector<Clock::time_point> written;
    std::vector<Clock::time_point> received;
};

// socat relaying a pty to a TCP connection accepted here.
class SocatRelay {
  public:
    SocatRelay() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        const std::string target =
            "TCP:127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + ",nodelay";
        const std::string source = "OPEN:" + board.path() + ",raw,echo=0";
        quorvane::ChildOptions options;
        options.out = quorvane::ChildOptions::Output::inherit;
        options.err = quorvane::ChildOptions::Output::inherit;
        socat_ = std::make_unique<quorvane::ChildProcess>(
            "socat", std::vector<std::string>{"-u", source, target}, std::move(options));
        // socat opens the pty before it connects, so it is reading once
        // this returns.
        socket = acceptor_.accept();
    }
    ~SocatRelay() { (void)socat_->stop(std::chrono::seconds(5)); }

    quorvane::testing::PtyBoard board;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket socket{io_};

  private:
    std::unique_ptr<quorvane::ChildProcess> socat_;
};

// Receives `count` lines through socat, noting when each arrived.
void receive_socat(SocatRelay& relay, Run& run, long count) {
    std::string pending;
    char chunk[4096];
    for (long seen = 0; seen < count;) {
        const std::size_t n = relay.socket.read_some(asio::buffer(chunk));
        const auto now = Clock::now();
        pending.append(chunk, n);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const long id = std::stol(pending.substr(start + 1, end - start - 1)) / 2;
            if (id >= 0 && id < count) run.received[static_cast<std::size_t>(id)] = now;
            ++seen;
        }
        pending.erase(0, start);
    }
}

// Receives `count` input messages from the agent, noting when each arrived.
void receive_agent(AttachedAgent& attached, Run& run, long count) {
    for (long seen = 0; seen < count;) {
        const std::string message = attached.client.receive();
        const auto now = Clock::now();
        const std::int64_t id = input_id(message);
        if (id < 0 || id >= count) continue;
        run.received[static_cast<std::size_t>(id)] = now;
        ++seen;
    }
}

// Writes lines i<2k> (input id k) at a fixed pace, `block` lines to one
// board, then `block` to the other, recording when each write returned.
void pace_lines(std::array<quorvane::testing::PtyBoard*, 2> boards, std::array<Run*, 2> runs,
                long count, long block, long interval_us) {
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    std::array<long, 2> sent{0, 0};
    for (std::size_t turn = 0; sent[0] < count || sent[1] < count; turn = 1 - turn) {
        for (long i = 0; i < block && sent[turn] < count; ++i) {
            const long k = sent[turn]++;
            next.tv_nsec += interval_us * 1000;
            while (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            boards[turn]->write("i" + std::to_string(2 * k) + "\n");
            runs[turn]->written[static_cast<std::size_t>(k)] = Clock::now();
        }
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

// A thread that only reads the clock, one per CPU: every gap between two
// readings is time the machine took that thread off its CPU. No relay can
// be steadier than this.
void measure_stalls(double seconds) {
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::vector<double>> gaps(cpus);
    std::vector<std::thread> spinners;
    for (unsigned cpu = 0; cpu < cpus; ++cpu) {
        spinners.emplace_back([cpu, seconds, &gaps] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            ::sched_setaffinity(0, sizeof set, &set);
            const auto end = Clock::now() + std::chrono::duration<double>(seconds);
            for (auto last = Clock::now(); last < end;) {
                const auto now = Clock::now();
                const double gap = std::chrono::duration<double, std::micro>(now - last).count();
                if (gap > 50) gaps[cpu].push_back(gap);
                last = now;
            }
        });
    }
    for (auto& spinner : spinners) spinner.join();
    std::printf("  machine: a thread spinning on each CPU for %.0f s was stopped\n", seconds);
    for (unsigned cpu = 0; cpu < cpus; ++cpu) {
        const auto& g = gaps[cpu];
        const auto over = [&](double us) {
            return std::count_if(g.begin(), g.end(), [us](double x) { return x > us; });
        };
        double lost = 0;
        for (double x : g) lost += x;
        std::printf(
            "    cpu %u: %ld times > 200 us, %ld times > 500 us, longest %.0f us, %.1f ms in all\n",
            cpu, static_cast<long>(over(200)), static_cast<long>(over(500)),
            g.empty() ? 0.0 : *std::max_element(g.begin(), g.end()), lost / 1000);
    }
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
    const long block = std::max(1L, option(argc, argv, "block", 10));
    const long stall_seconds = option(argc, argv, "stall-seconds", 5);
    const long total = lines + warm_up;

    std::printf(
        "latency: board line (pty) -> frontend message, %ld lines every %ld us"
        " after %ld warm-up lines, agent and socat taking turns every %ld lines\n",
        lines, interval_us, warm_up, block);
    AttachedAgent attached;
    SocatRelay socat;
    Run agent_run(total);
    Run socat_run(total);
    // Lines never received show up as lost below.
    std::thread agent_receiver([&] {
        try {
            receive_agent(attached, agent_run, total);
        } catch (const std::exception&) {
        }
    });
    std::thread socat_receiver([&] {
        try {
            receive_socat(socat, socat_run, total);
        } catch (const std::exception&) {
        }
    });
    pace_lines({&attached.board, &socat.board}, {&agent_run, &socat_run}, total, block,
               interval_us);
    agent_receiver.join();
    socat_receiver.join();

    const auto agent = latencies_us(agent_run, warm_up);
    const auto floor = latencies_us(socat_run, warm_up);
    report("agent", agent);
    report("socat", floor);
    std::printf("  ratio agent/socat: p50 %.2f   p99 %.2f\n",
                percentile(agent, 0.5) / percentile(floor, 0.5),
                percentile(agent, 0.99) / percentile(floor, 0.99));
    std::printf("  targets: p50 < 100 us, p99 < 500 us, ratio < 3\n");
    if (stall_seconds > 0) measure_stalls(static_cast<double>(stall_seconds));
    return 0;
}
