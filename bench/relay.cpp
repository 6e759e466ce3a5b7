// Sustained relay and footprint: a board floods input lines as fast as the
// pty takes them; every line must reach the frontend once and in order.
// Resident memory is read after start-up and after each round.
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "bench_support.hpp"

using namespace quorvane::bench;

namespace {

struct Round {
    double seconds;
    // False for a lost or repeated line too, since either one breaks the run of consecutive ids.
    bool in_order;
};

// Sends ids first to first + count - 1 while a second thread receives them, so the frontend is
// drained during the flood. The results that thread leaves in locals are read only after the join.
Round flood(AttachedAgent& attached, long first, long count) {
    bool in_order = true;
    Clock::time_point last_received;
    std::string error;
    std::thread reader([&] {
        long expected = first;
        try {
            while (expected < first + count) {
                const std::int64_t id = input_id(attached.client.receive());
                if (id < 0) continue;
                if (id != expected) in_order = false;
                // Resuming from the id that came reports a gap without losing step: after 0, 1, 3
                // the flag is false and 4 is expected next.
                expected = id + 1;
            }
        } catch (const std::exception& e) {
            // An exception leaving a thread function would end the program, so its text is kept
            // and thrown again after the join.
            error = std::string(e.what()) + " after line " + std::to_string(expected);
        }
        last_received = Clock::now();
    });
    const auto start = Clock::now();
    std::string chunk;
    for (long k = first; k < first + count; ++k) {
        chunk += "i" + std::to_string(2 * k) + "\n";
        // The second condition sends the last, partly filled chunk; without it the reader would
        // wait for lines never written.
        if (chunk.size() >= 4096 || k + 1 == first + count) {
            attached.board.write(chunk);
            chunk.clear();
        }
    }
    reader.join();
    if (!error.empty()) throw std::runtime_error(error);
    return {std::chrono::duration<double>(last_received - start).count(), in_order};
}

}  // namespace

int run(int argc, char** argv) {
    const long lines = option(argc, argv, "lines", 1'000'000);
    const long rounds = option(argc, argv, "rounds", 3);

    std::printf("relay: %ld rounds of %ld input lines flooded on the pty\n", rounds, lines);
    AttachedAgent attached;
    const pid_t pid = attached.agent.pid();
    std::printf("  resident after start and check: %zu KiB\n", status_kib(pid, "VmRSS"));
    bool all_in_order = true;
    for (long r = 0; r < rounds; ++r) {
        Round round{};
        try {
            // Ids run on across rounds: with 1000000 lines, round 2 starts at id 1000000, written
            // as i2000000.
            round = flood(attached, r * lines, lines);
        } catch (const std::exception& e) {
            const std::string log = attached.agent.log();
            std::printf("  round %ld failed: %s\n  agent log: %s\n", r + 1, e.what(),
                        log.substr(log.size() > 2000 ? log.size() - 2000 : 0).c_str());
            return 1;
        }
        // A disordered round does not stop the later ones, but makes the exit status 1.
        all_in_order = all_in_order && round.in_order;
        std::printf("  round %ld: %.0f lines/s, %s; resident %zu KiB, peak %zu KiB\n", r + 1,
                    static_cast<double>(lines) / round.seconds,
                    round.in_order ? "none lost or reordered" : "LOST OR REORDERED",
                    status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM"));
    }
    std::printf("  targets: 50000 lines/s or more, none lost; resident under 8 MiB, no growth\n");
    return all_in_order ? 0 : 1;
}
