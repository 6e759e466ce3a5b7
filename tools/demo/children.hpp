// The demo's two child processes and their clean-up, also on Ctrl-C.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "vboard_control.hpp"

namespace demo {

// A private directory for the board's port link and the agent's log.
// Removed by stop_children().
std::string make_work_dir();

// The virtual board, driven through its control commands on stdin.
class Vboard {
  public:
    Vboard(const std::string& exe, const std::string& firmware, const std::string& link);
    // One control command; its reply line ("ok ..." or "error ...").
    std::string command(const std::string& line);
    // Repeats `line` until its reply equals `want` or `timeout` runs out;
    // the last reply.
    std::string await_reply(const std::string& line, const std::string& want,
                            std::chrono::milliseconds timeout);

  private:
    std::unique_ptr<quorvane::testing::VboardControl> control_;
};

// Starts the agent on the port with its error output in `log_path`; the
// agent ends with the demo even when the demo is killed.
void start_agent(const std::string& exe, int port, const std::string& log_path);

// Stops both children and removes the work directory. Safe to call from a
// signal-watching thread and more than once.
void stop_children();

// Runs stop_children() and exits when SIGINT, SIGTERM or SIGHUP arrives.
// Call before any thread or child is started.
void stop_children_on_signals();

// True once a stop signal has arrived (its clean-up may still be running).
bool interrupted();

}  // namespace demo
