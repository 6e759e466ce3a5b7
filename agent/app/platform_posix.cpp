/*
 * Answers the platform hooks from /proc and POSIX signals, and derives the data directory from the
 * executable's path.
 */
#include <csignal>
#include <fstream>
#include <string>

#include "executable_path.hpp"
#include "platform.hpp"

namespace quorvane {

int active_thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    // Without a readable count, at least the calling thread exists.
    return 1;
}

void ignore_broken_pipe_signal() {
    std::signal(SIGPIPE, SIG_IGN);
}

void add_hangup(boost::asio::signal_set& signals) {
    signals.add(SIGHUP);
}

std::filesystem::path find_bundle_dir() {
    const auto exe = executable_path();
    std::error_code ec;
    if (exe.empty()) return std::filesystem::current_path(ec);
    // Two levels up, then down: /opt/q/bin/agent gives /opt/q/share/quorvane.
    return (exe.parent_path().parent_path() / "share" / "quorvane").lexically_normal();
}

}  // namespace quorvane
