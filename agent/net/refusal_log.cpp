/*
 * Sorts refusals into those to log at once and those to count for a later summary. note() keeps
 * the latest refusal at the front of the list and raises the counters; summary() turns them into
 * text and zeroes them. Between calls, unreported_ equals the sum of the entries' own unreported
 * counts plus forgotten_unreported_.
 */
#include "refusal_log.hpp"

#include <algorithm>

namespace quorvane {

// Periods start on a refusal, not on a fixed beat: with refusals at 0 s, 9 s and 10 s, the third
// opens a new period with a fresh allowance.
void RefusalLog::start_period_if_due(Clock::time_point now) {
    if (!period_start_ || now - *period_start_ >= PERIOD) {
        period_start_ = now;
        first_reports_ = 0;
    }
}

bool RefusalLog::note(const std::string& what, Clock::time_point now,
                      std::chrono::system_clock::time_point wall) {
    start_period_if_due(now);
    // The first summary comes a period after the first refusal.
    if (!last_summary_) last_summary_ = now;
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& entry) { return entry.shown.what == what; });
    if (found != entries_.end()) {
        entries_.splice(entries_.begin(), entries_, found);
        Entry& entry = entries_.front();
        ++entry.shown.count;
        entry.shown.last = wall;
        ++entry.unreported;
        ++unreported_;
        return false;
    }
    // The least recently refused entry makes room; its unlogged count is carried over so the total
    // still adds up. If refused again, it counts as new.
    if (entries_.size() == REMEMBERED) {
        forgotten_unreported_ += entries_.back().unreported;
        entries_.pop_back();
    }
    entries_.push_front({{what, 1, wall}, 0});
    if (first_reports_ < FIRST_REPORTS_PER_PERIOD) {
        ++first_reports_;
        return true;
    }
    ++entries_.front().unreported;
    ++unreported_;
    return false;
}

std::optional<std::string> RefusalLog::summary(Clock::time_point now) {
    if (unreported_ == 0) return std::nullopt;
    if (!last_summary_ || now - *last_summary_ < PERIOD) return std::nullopt;
    // Can exceed PERIOD, since a call with nothing unreported leaves last_summary_ alone.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *last_summary_);
    std::string text = "Refused " + std::to_string(unreported_) + " more requests in the last " +
                       std::to_string(seconds.count()) + " s:";
    const char* separator = " ";
    for (Entry& entry : entries_) {
        if (entry.unreported == 0) continue;
        text += separator + entry.shown.what + " (" + std::to_string(entry.unreported) + ")";
        separator = ", ";
        // Only the unlogged part restarts; shown.count keeps running for recent().
        entry.unreported = 0;
    }
    if (forgotten_unreported_ > 0) {
        text += std::string(separator) + std::to_string(forgotten_unreported_) +
                " from origins and hosts no longer listed";
    }
    unreported_ = 0;
    forgotten_unreported_ = 0;
    last_summary_ = now;
    return text;
}

std::vector<RefusedRequest> RefusalLog::recent() const {
    std::vector<RefusedRequest> out;
    out.reserve(entries_.size());
    for (const Entry& entry : entries_) out.push_back(entry.shown);
    return out;
}

}  // namespace quorvane
