#pragma once

// Programs run by tests, and what /proc says about processes.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "files.hpp"

namespace quorvane::testing {

// A program run black-box, never through a shell: standard input is
// /dev/null, its output goes to files that can be read at any time, and it is
// killed and reaped, with whatever it started, when the object goes away.
class Process {
  public:
    // Starts argv[0] (a name without a directory is looked up on the search
    // path). Each "NAME=value"
    // in `env` replaces or adds to this process's environment for the child.
    explicit Process(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env = {});
    pid_t pid() const { return child_->pid(); }
    // Its exit status (128 + the signal when a signal ended it) once it has
    // ended within `timeout`; none while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void signal(int sig);
    std::string stdout_text() const;
    std::string stderr_text() const;

  private:
    TempDir output_{"quorvane-process"};
    std::unique_ptr<ChildProcess> child_;
};

struct RunResult {
    int status;  // -1 when it had to be killed at the time-out
    std::string out;
    std::string err;
};
// Runs a program to its end (see Process), killing it after `timeout`.
RunResult run_program(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// No such process any more. An orphan that was killed may linger as a zombie
// until the system's init reaps it; `zombie_ok` counts that as gone.
bool process_gone(pid_t pid, bool zombie_ok);
// Direct children of `pid`, from /proc.
std::vector<pid_t> children_of(pid_t pid);
void kill_all(const std::vector<pid_t>& pids);

// Open descriptors of a running process.
std::size_t open_fd_count(pid_t pid);
// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
std::size_t status_kib(pid_t pid, const std::string& field);

}  // namespace quorvane::testing
