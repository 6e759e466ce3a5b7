// Idle cost: the agent with a board attached and a frontend connected, and
// nothing said for a while. CPU time and wake-ups come from /proc.
#include <cstdio>
#include <thread>

#include "bench_support.hpp"

using namespace quorvane::bench;

int run(int argc, char** argv) {
    const long seconds = option(argc, argv, "seconds", 60);
    AttachedAgent attached;
    // The frontend keeps reading so that it answers the agent's keep-alive pings.
    std::thread reader([&] {
        try {
            for (;;) attached.client.receive();
        } catch (const std::exception&) {
        }
    });
    const pid_t pid = attached.agent.pid();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the check's last steps finish

    const ProcessTimes before = process_times(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ProcessTimes after = process_times(pid);
    const double cpu_ms = (after.cpu_seconds - before.cpu_seconds) * 1000.0;
    const double run_ms = (after.run_seconds - before.run_seconds) * 1000.0;
    const auto switches = after.context_switches - before.context_switches;

    std::printf("idle: board attached, frontend connected, %ld s of silence\n", seconds);
    std::printf("  CPU time %.0f ms in ticks, %.3f ms on CPU by schedstat (%.5f%% of a core)\n",
                cpu_ms, run_ms, run_ms / 10.0 / static_cast<double>(seconds));
    std::printf("  %.2f wake-ups/s (%llu context switches)\n",
                static_cast<double>(switches) / static_cast<double>(seconds),
                static_cast<unsigned long long>(switches));
    std::printf("  target: under 30 ms of CPU per 60 s\n");
    attached.agent.signal(SIGTERM);
    attached.agent.wait_exit();
    reader.join();
    return 0;
}
