#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane {

// The program could not be started (not found, not executable, no resources).
class ProcessStartError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The program outlived its deadline; it has been killed and reaped.
class ProcessTimeout : public std::runtime_error {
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

// Runs `program` with `args` (never through a shell) and waits for it to end.
// A program name without a directory is looked up on the search path. Standard
// input is empty; standard output and standard error are captured together as
// they come. When `timeout` passes first, the child and whatever it started
// are killed and reaped, then ProcessTimeout is thrown. The child keeps no
// descriptor of ours and starts with default signal handling.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout);

}  // namespace quorvane
