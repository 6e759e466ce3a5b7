#pragma once

// Remembers who was turned away, for the log and the status page, without
// letting a page that is turned away many times (or under many made-up
// origins) flood the log or grow our memory: the first refusal of each
// origin or host is logged at once, a few per period; the rest are counted
// and summarised at most once a period. io thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// An origin or host that was refused, as the status page lists it.
struct RefusedRequest {
    std::string what;  // "origin https://evil.example", "host evil.example"
    std::uint64_t count = 0;
    std::chrono::system_clock::time_point last;
};

class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;

    // How many origins and hosts are remembered, most recent first.
    static constexpr std::size_t REMEMBERED = 32;
    // At most this many first refusals are logged at once per period; the
    // rest wait for the summary.
    static constexpr std::size_t FIRST_REPORTS_PER_PERIOD = 8;
    static constexpr std::chrono::seconds PERIOD{10};

    // Counts a refusal of `what`; true when the caller should log it now,
    // in full, as the first of its kind.
    bool note(const std::string& what, Clock::time_point now = Clock::now(),
              std::chrono::system_clock::time_point wall = std::chrono::system_clock::now());
    // The record that sums up what was refused and not yet logged, once a
    // period has passed since the last one; none otherwise.
    std::optional<std::string> summary(Clock::time_point now = Clock::now());

    // Most recent first.
    std::vector<RefusedRequest> recent() const;

  private:
    struct Entry {
        RefusedRequest shown;
        std::uint64_t unreported = 0;
    };
    void start_period_if_due(Clock::time_point now);

    std::list<Entry> entries_;  // most recent first, at most `REMEMBERED`
    // Refusals not logged of entries that are no longer remembered.
    std::uint64_t forgotten_unreported_ = 0;
    std::uint64_t unreported_ = 0;   // in all
    std::size_t first_reports_ = 0;  // in the current period
    std::optional<Clock::time_point> period_start_;
    std::optional<Clock::time_point> last_summary_;
};

}  // namespace quorvane
