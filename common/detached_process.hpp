#pragma once

// Starting a program that runs beside us (the launcher's agent).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// A started child process whose standard output and standard error are pipes
// to us. Both pipes are drained in the background for as long as the child
// (or anything that inherited them) keeps them open, so a chatty child never
// blocks on a full pipe; standard output is discarded and only the tail of
// standard error is kept, which is all its owner ever shows.
//
// The child is created detached: in a session of its own on POSIX systems,
// in a job of its own and without a console window on Windows. It is never
// reaped before it has exited, so its process id stays valid for killing
// while we hold it. It inherits only its standard streams.
//
// Not thread-safe: one thread owns the object; the drain threads are internal.
class DetachedProcess {
  public:
    // Bytes of standard error kept; older output is dropped from the front.
    static constexpr std::size_t STDERR_TAIL_BYTES = 64 * 1024;

    // A program name without a directory is looked up on the search path
    // (POSIX only). Throws std::system_error carrying the system's reason
    // when the program cannot be started (for example, it does not exist).
    DetachedProcess(const std::string& program, const std::vector<std::string>& args);
    // Stops draining and reaps the child if it has exited; a child that still
    // runs is left running.
    ~DetachedProcess();
    DetachedProcess(const DetachedProcess&) = delete;
    DetachedProcess& operator=(const DetachedProcess&) = delete;

    int pid() const;
    bool has_exited();

    // Kills the child and whatever else is still in its session (its process
    // group) or job, and reaps the child. Never fails.
    void kill_group() noexcept;

    // Waits until both pipes are at end of file, at most `timeout`, and then
    // returns the kept tail of standard error. Nothing if the time ran out
    // (a descendant may still hold the pipes open).
    std::optional<std::string> collect_stderr(std::chrono::milliseconds timeout);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane
