#pragma once

// The time limits of one run_process call, apart from how each system waits.

#include <chrono>
#include <optional>
#include <string>

#include "process.hpp"

namespace quorvane {

class RunLimits {
  public:
    using Clock = std::chrono::steady_clock;

    RunLimits(const RunOptions& options, Clock::time_point start);

    // The program printed something at `when`.
    void output_seen(Clock::time_point when);
    // When the first limit that is still running passes.
    Clock::time_point deadline() const;
    // The ProcessTimeout text for the limit that passed at deadline().
    ProcessTimeout timeout_error(const std::string& program) const;

  private:
    const RunOptions& options_;
    Clock::time_point start_;
    std::optional<Clock::time_point> last_output_;
};

// "6 s", or "1500 ms" for a time that is no whole number of seconds.
std::string describe_duration(std::chrono::milliseconds duration);

}  // namespace quorvane
