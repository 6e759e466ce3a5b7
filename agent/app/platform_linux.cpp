/*
 * Answers the platform hooks from /proc and with POSIX signals.
 */
#include <csignal>
#include <fstream>
#include <string>

#include "platform.hpp"

namespace quorvane {

int active_thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The text after the eight characters of "Threads:" starts with blanks, which stoi skips.
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return 1;
}

void ignore_broken_pipe_signal() {
    std::signal(SIGPIPE, SIG_IGN);
}

void add_hangup(boost::asio::signal_set& signals) {
    signals.add(SIGHUP);
}

// Signals are the request here.
struct StopRequestWatch::Watch {};

StopRequestWatch::StopRequestWatch(boost::asio::io_context&, std::function<void()>) {}

// Defaulted here because unique_ptr needs Watch complete to delete it.
StopRequestWatch::~StopRequestWatch() = default;

}  // namespace quorvane
