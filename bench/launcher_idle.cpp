// Idle cost of the launcher: its window open under a private Xvfb, the agent
// it started running and silent, nobody touching anything. Wake-ups are the
// voluntary context switches of each of the launcher's threads, from
// /proc/<pid>/task/*/status; what each thread waits in comes from its wchan.
//
//   bench_launcher_idle [--seconds 10] [--launcher PATH]
//
// --launcher measures another build of the launcher (an older one, say); the
// agent built beside this program's launcher is put first on its search path
// too, for launchers that look there only.
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "local_network.hpp"
#include "wait.hpp"

using namespace quorvane::bench;
using quorvane::testing::children_of;
using quorvane::testing::enter_private_network;
using quorvane::testing::eventually;
using quorvane::testing::Process;
using quorvane::testing::read_file;
namespace fs = std::filesystem;

namespace {

struct ThreadSample {
    std::string waits_in;
    unsigned long long voluntary = 0;
};

std::map<int, ThreadSample> sample_threads(pid_t pid) {
    std::map<int, ThreadSample> threads;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        ThreadSample sample;
        sample.waits_in = read_file(task.path() / "wchan").value_or("?");
        std::istringstream status(read_file(task.path() / "status").value_or(""));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                sample.voluntary = std::stoull(line.substr(line.find(':') + 1));
            }
        }
        threads[std::stoi(task.path().filename().string())] = sample;
    }
    return threads;
}

std::string string_option(int argc, char** argv, const std::string& name,
                          const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == "--" + name) return argv[i + 1];
    }
    return fallback;
}

class EndsLauncher {
  public:
    explicit EndsLauncher(Process& launcher) : launcher_(launcher) {}
    ~EndsLauncher() {
        launcher_.signal(SIGTERM);
        launcher_.wait_exit(std::chrono::seconds(10));
    }
    EndsLauncher(const EndsLauncher&) = delete;
    EndsLauncher& operator=(const EndsLauncher&) = delete;

  private:
    Process& launcher_;
};

}  // namespace

int run(int argc, char** argv) {
    // The launcher always uses port 8765: a network namespace of our own
    // keeps its agent from meeting one that runs on this machine.
    if (!enter_private_network(argv))
        std::fprintf(stderr, "no private network namespace: using this machine's port 8765\n");
    const long seconds = option(argc, argv, "seconds", 10);
    const std::string launcher_path = string_option(argc, argv, "launcher", QUORVANE_GUI_EXE);
    const std::string agent_dir = fs::path(QUORVANE_GUI_EXE).parent_path().string();

    Process xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp"});
    std::string display;
    if (!eventually([&] {
            display = xvfb.stdout_text();
            return display.find('\n') != std::string::npos;
        })) {
        throw std::runtime_error("Xvfb did not start: " + xvfb.stderr_text());
    }
    display = ":" + display.substr(0, display.find('\n'));

    Process launcher({launcher_path},
                     {"DISPLAY=" + display, "PATH=" + agent_dir + ":/usr/bin:/bin"});
    // Asked to end as a user would end it, the launcher stops its agent too,
    // however this program leaves.
    const EndsLauncher ends_launcher{launcher};
    if (!eventually([&] { return !children_of(launcher.pid()).empty(); })) {
        throw std::runtime_error("the launcher started no agent: " + launcher.stderr_text());
    }
    const pid_t agent = children_of(launcher.pid()).front();
    // Past the start-up: the agent listens, the window shows "Running".
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (launcher.wait_exit(std::chrono::milliseconds(0)) || children_of(launcher.pid()).empty()) {
        throw std::runtime_error("the agent did not keep running: " + launcher.stderr_text());
    }

    const auto before = sample_threads(launcher.pid());
    const ProcessTimes agent_before = process_times(agent);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = sample_threads(launcher.pid());
    const ProcessTimes agent_after = process_times(agent);

    std::printf("launcher idle: %s\n", launcher_path.c_str());
    std::printf("  window open, agent running and silent, %ld s\n", seconds);
    unsigned long long total = 0;
    for (const auto& [tid, end] : after) {
        const auto start = before.find(tid);
        if (start == before.end()) continue;  // started during the run
        const unsigned long long switches = end.voluntary - start->second.voluntary;
        total += switches;
        const char* role = tid == launcher.pid() ? "event loop" : "";
        std::printf("  thread %-8d %-10s waits in %-34s %6.2f wake-ups/s\n", tid, role,
                    end.waits_in.c_str(),
                    static_cast<double>(switches) / static_cast<double>(seconds));
    }
    std::printf("  launcher, all threads: %.2f wake-ups/s (%llu voluntary context switches)\n",
                static_cast<double>(total) / static_cast<double>(seconds), total);
    std::printf("  agent (all threads, for comparison): %.2f wake-ups/s\n",
                static_cast<double>(agent_after.context_switches - agent_before.context_switches) /
                    static_cast<double>(seconds));
    return 0;
}
