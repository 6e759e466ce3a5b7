#pragma once

// A child process we start, follow and end: avrdude's runs, the launcher's
// agent, the programs tests start.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "stop_signal.hpp"

namespace quorvane {

// The program could not be started (not found, not executable, no resources).
class ProcessStartError : public std::runtime_error {
  public:
    explicit ProcessStartError(const std::string& what, std::error_code code = {})
        : std::runtime_error(what), code_(code) {}
    // The system's error, where one was the cause (running out of
    // descriptors is not a missing program).
    std::error_code code() const { return code_; }

  private:
    std::error_code code_;
};

enum class OutputStream { out, err };

// How a child ended.
struct ChildExit {
    // The exit status as the system gives it (on Windows any 32-bit exit
    // code), or the number of the signal that ended it.
    long long code = 0;
    bool by_signal = false;

    // One number: the exit status, or minus the signal's number.
    int status() const { return static_cast<int>(by_signal ? -code : code); }
};

struct ChildOptions {
    // Where a standard output stream goes.
    enum class Output {
        discard,   // the null device
        inherit,   // ours
        drain,     // a pipe we read in the background (see on_output, keep_*)
        file,      // the file named in *_file, created or truncated
        handover,  // a pipe whose read end the owner takes (take_output)
    };
    // Standard input: the null device, or a pipe the owner takes (take_input).
    bool input_pipe = false;
    Output out = Output::drain;
    Output err = Output::drain;
    std::filesystem::path out_file;
    std::filesystem::path err_file;
    // Bytes of each drained stream kept for output(); the rest is read and
    // dropped, so a chatty child never stalls on a full pipe.
    std::size_t keep_out = 0;
    std::size_t keep_err = 0;
    // Keep the last bytes rather than the first.
    bool keep_latest = false;
    // Sees drained output as it arrives, one call at a time on a thread of
    // ours. Once it throws, it is called no more (the output is still read)
    // and wait_finished() ends; output_failure() holds the exception.
    std::function<void(OutputStream, std::string_view)> on_output;
    // "NAME=value" entries put into the child's environment.
    std::vector<std::string> environment;
    // Whatever the child started is killed as soon as the child itself ends,
    // so that nothing left behind holds the drained pipes open.
    bool end_leftovers_on_exit = false;
    // In a session of its own rather than only a process group (POSIX): no
    // controlling terminal, so a Ctrl-C meant for us does not reach it.
    bool own_session = false;
    // The child is killed when we are, even outright (Linux; on Windows the
    // job does it whenever our handle to it closes).
    bool die_with_us = true;
    // With die_with_us, on Linux: when we die the child is asked to end
    // (SIGTERM) rather than killed, for a child that ends what it started
    // itself and promptly. Windows kills the job all the same.
    bool asked_to_end_when_we_die = false;
    // stop() asks the child to end first. On POSIX that is SIGTERM to its
    // group. On Windows, where a windowless program has no such request,
    // only a child that looks for it sees one: an unnamed event that stop()
    // sets, which the child alone inherits; the child's environment variable
    // STOP_EVENT_VARIABLE holds its handle's value, in decimal.
    bool stop_event = false;
};

// Where a child started with ChildOptions::stop_event finds the handle of
// the event to wait on (Windows).
inline constexpr const char* STOP_EVENT_VARIABLE = "QUORVANE_STOP_EVENT";

// Starts `program` with `args`, never through a shell; a program name without
// a directory is looked up on the search path. The child inherits only its
// three standard streams, starts with default signal handling and leads a
// process group of its own (POSIX) or is alone in a job of ours (Windows), so
// that one kill reaches whatever it starts. It stays unreaped until wait(),
// stop() or the destructor, so its process id cannot be reused meanwhile.
//
// One thread owns the object; the background reading is internal.
class ChildProcess {
  public:
    using Clock = std::chrono::steady_clock;

    // Throws ProcessStartError with the system's reason.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 ChildOptions options = {});
    // Kills whatever of the child still runs and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }

    // How it ended; nothing while it runs.
    std::optional<ChildExit> exit();
    bool has_exited() { return exit().has_value(); }

    // Waits until the child has ended and every drained stream is at its end
    // (true), or until the time `until` gives has passed, `cancel` is raised
    // or on_output has thrown (false). `until` is asked again whenever output
    // arrives, under the same lock on_output runs under.
    bool wait_finished(const std::function<Clock::time_point()>& until,
                       const StopSignal* cancel = nullptr);
    bool wait_finished(std::chrono::milliseconds timeout);
    // What was kept of a drained stream so far.
    std::string output(OutputStream stream) const;
    std::exception_ptr output_failure() const;

    // Waits at most `timeout` for the child to end, and reaps it if it did.
    std::optional<ChildExit> wait(std::chrono::milliseconds timeout);
    // Ends the child in steps: asks it to end (SIGTERM to its group on POSIX;
    // on Windows its stop event, and without one nothing is asked and
    // nothing waited for), gives it `grace` to do so, then kills its group
    // or job, and reaps it. Whatever it started goes too.
    // With no grace at all nothing is asked: it is killed at once.
    // Returns how it ended; never fails.
    ChildExit stop(std::chrono::milliseconds grace) noexcept;
    // Sends `signal` to the child alone (POSIX; ignored on Windows).
    void signal(int signal);

    // The owner's ends of handed-over pipes (a descriptor on POSIX, a HANDLE
    // on Windows), once each; -1 when there is none.
    std::intptr_t take_input();
    std::intptr_t take_output(OutputStream stream);

  private:
    struct System;
    struct Kept {
        std::string text;
        std::size_t limit = 0;
    };

    // What both systems do before starting: refuse what no command line can
    // carry, set how much output is kept.
    void prepare(const std::string& program, const std::vector<std::string>& args);
    // Called by the system part.
    void deliver(OutputStream stream, const char* data, std::size_t size);
    void stream_closed();
    void note_exit();
    // Until the child has ended (true) or `until` has passed.
    bool wait_ended(Clock::time_point until);

    ChildOptions options_;
    int pid_ = -1;
    std::unique_ptr<System> system_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Kept out_;
    Kept err_;
    int open_streams_ = 0;
    bool ended_ = false;
    std::exception_ptr failure_;
};

// This process's environment with `overrides` ("NAME=value") put in.
std::vector<std::string> environment_with(const std::vector<std::string>& current,
                                          const std::vector<std::string>& overrides);

}  // namespace quorvane
