/*
 * Works out which time limit of a run passes first and words the error for it. Nothing is cached:
 * both the deadline and the error are computed from the start time, the options and the latest
 * progress. The options are held by reference, so they must outlive the RunLimits object.
 */
#include "run_limits.hpp"

#include <algorithm>

namespace quorvane {

namespace {

using Limit = ProcessTimeout::Limit;

struct Pending {
    Limit limit;
    RunLimits::Clock::time_point at;
};

// With a timeout of 60 s, 5 s for the first output and 10 s of silence, the deadline is 5 s after
// the start. Output at 3 s moves it to 13 s; output at 55 s would give 65 s, so the overall 60 s
// holds. A tie also goes to the overall limit.
Pending first_pending(const RunOptions& options, RunLimits::Clock::time_point start,
                      std::optional<RunLimits::Clock::time_point> last_output) {
    Pending first{Limit::overall, start + options.timeout};
    const auto consider = [&](Limit limit, RunLimits::Clock::time_point at) {
        if (at < first.at) first = {limit, at};
    };
    if (!last_output && options.first_output_within) {
        consider(Limit::first_output, start + *options.first_output_within);
    } else if (options.silence_at_most) {
        consider(Limit::silence, last_output.value_or(start) + *options.silence_at_most);
    }
    return first;
}

}  // namespace

RunLimits::RunLimits(const RunOptions& options, Clock::time_point start)
    : options_(options), start_(start) {}

void RunLimits::output_seen(Clock::time_point when) {
    // Taking the later time keeps a late report of older output from pulling the deadline back.
    last_output_ = std::max(when, last_output_.value_or(when));
}

RunLimits::Clock::time_point RunLimits::deadline() const {
    return first_pending(options_, start_, last_output_).at;
}

ProcessTimeout RunLimits::timeout_error(const std::string& program) const {
    const Limit limit = first_pending(options_, start_, last_output_).limit;
    switch (limit) {
        case Limit::first_output:
            return {program + " printed nothing within " +
                        describe_duration(*options_.first_output_within) + " and was killed",
                    limit};
        case Limit::silence:
            return {program + " printed nothing for " +
                        describe_duration(*options_.silence_at_most) + " and was killed",
                    limit};
        case Limit::overall:
            break;
    }
    return {program + " did not finish within " + describe_duration(options_.timeout) +
                " and was killed",
            limit};
}

std::string describe_duration(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

}  // namespace quorvane
