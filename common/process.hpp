#pragma once

// Running a program to its end with its output captured (avrdude).

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "stop_signal.hpp"

namespace quorvane {

// A time limit passed first; the program has been killed and reaped.
class ProcessTimeout : public std::runtime_error {
  public:
    // Which of the RunOptions limits it was.
    enum class Limit { overall, first_output, silence };
    ProcessTimeout(const std::string& what, Limit limit)
        : std::runtime_error(what), limit_(limit) {}
    Limit limit() const { return limit_; }

  private:
    Limit limit_;
};

// The run was cancelled; the program has been killed and reaped.
class ProcessCancelled : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ProcessResult {
    // The exit status; a child ended by a signal reports minus its number.
    int exit_status = 0;
    std::string out;
    std::string err;
};

// Each captured stream keeps at most this much; the rest is read and dropped
// so that a chatty child never stalls on a full pipe.
inline constexpr std::size_t MAX_CAPTURED_BYTES = 8 * 1024 * 1024;

struct RunOptions {
    // The ceiling: the run ends by then, whatever the program prints.
    std::chrono::milliseconds timeout{0};
    // The program must print something by then.
    std::optional<std::chrono::milliseconds> first_output_within;
    // After that, the longest silence between two outputs; also before the
    // first output when `first_output_within` is not given.
    std::optional<std::chrono::milliseconds> silence_at_most;
    // Which output counts as a sign of life for the two limits above (for
    // example a progress bar, not a program's repeated complaints); all of
    // it when not given.
    std::function<bool(std::string_view)> counts_as_progress;
    // Receives the output as it arrives, all of it, one call at a time (not
    // necessarily on the calling thread). An exception it throws ends the
    // run like a time-out does and comes out of run_process.
    std::function<void(OutputStream, std::string_view)> on_output;
    // Raising this ends the run at once: the program is killed and reaped,
    // then ProcessCancelled is thrown.
    const StopSignal* cancel = nullptr;
};

// Runs `program` with `args` (never through a shell) and waits for it to end.
// A program name without a directory is looked up on the search path. Standard
// input is empty; standard output and standard error are captured together as
// they come. When a limit passes first, the child and whatever it started are
// killed and reaped, then ProcessTimeout is thrown. The child keeps no
// descriptor of ours, starts with default signal handling and, where the
// system allows it (Linux; on Windows the job), dies with its caller.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options);

inline ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout) {
    RunOptions options;
    options.timeout = timeout;
    return run_process(program, args, options);
}

}  // namespace quorvane
