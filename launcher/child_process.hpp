#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_gui {

// A started child process whose standard output and standard error are pipes
// to us. Both pipes are drained in the background for as long as the child
// (or anything that inherited them) keeps them open, so a chatty child never
// blocks on a full pipe; standard output is discarded and only the tail of
// standard error is kept, which is all the launcher ever shows.
//
// The child is created detached: in a session of its own on POSIX systems,
// without a console window on Windows. It is never reaped before it has
// exited, so its process id stays valid for killing while we hold it.
class ChildProcess {
  public:
    // Bytes of standard error kept; older output is dropped from the front.
    static constexpr std::size_t STDERR_TAIL_BYTES = 64 * 1024;

    // Throws std::system_error carrying the system's reason when the program
    // cannot be started (for example, it does not exist).
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    // Stops draining and reaps the child if it has exited; a child that still
    // runs is left running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const;
    bool has_exited();

    // Waits until both pipes are at end of file, at most `timeout`, and then
    // returns the kept tail of standard error. Nothing if the time ran out
    // (a descendant may still hold the pipes open).
    std::optional<std::string> collect_stderr(std::chrono::milliseconds timeout);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane_gui
