/*
 * Holds the state shared between the threads that follow a child and the owner that waits for it.
 * The system part reports through deliver(), stream_closed() and note_exit(), which change that
 * state under mutex_ and wake changed_; the waits and getters take the same mutex. A child counts
 * as finished once it has ended and no drained stream is open, and those two events may come in
 * either order.
 */
#include "child_process.hpp"

#include <algorithm>

namespace quorvane {

namespace {

// How often a wait looks at a cancel signal, which has no way to wake it.
constexpr auto CANCEL_LOOK = std::chrono::milliseconds(20);

}  // namespace

void ChildProcess::prepare(const std::string& program, const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos) {
            throw ProcessStartError(program + ": an argument holds a NUL character");
        }
    }
    out_.limit = options_.keep_out;
    err_.limit = options_.keep_err;
}

void ChildProcess::deliver(OutputStream stream, const char* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    Kept& kept = stream == OutputStream::out ? out_ : err_;
    if (options_.keep_latest) {
        kept.text.append(data, std::min(size, kept.limit));
        if (kept.text.size() > kept.limit) kept.text.erase(0, kept.text.size() - kept.limit);
    } else {
        // The inner min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8
        // bytes kept, a chunk of 6 adds its first 2 bytes; at the limit, room is 0.
        const std::size_t room = kept.limit - std::min(kept.limit, kept.text.size());
        kept.text.append(data, std::min(room, size));
    }
    // Runs with mutex_ held, so the callback must not call output() or a wait on this object. An
    // exception is stored because one escaping a reader thread would end the whole process.
    if (options_.on_output && !failure_) {
        try {
            options_.on_output(stream, std::string_view(data, size));
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    changed_.notify_all();
}

void ChildProcess::stream_closed() {
    std::lock_guard lock(mutex_);
    --open_streams_;
    changed_.notify_all();
}

void ChildProcess::note_exit() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

bool ChildProcess::wait_finished(const std::function<Clock::time_point()>& until,
                                 const StopSignal* cancel) {
    std::unique_lock lock(mutex_);
    // Tested before failure, cancel and deadline, so a finished child gives true even when the
    // time is already up.
    while (!(ended_ && open_streams_ == 0)) {
        if (failure_ || (cancel && cancel->is_raised())) return false;
        const Clock::time_point deadline = until();
        if (Clock::now() >= deadline) return false;
        changed_.wait_until(lock,
                            cancel ? std::min(deadline, Clock::now() + CANCEL_LOOK) : deadline);
    }
    return true;
}

bool ChildProcess::wait_finished(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    return wait_finished([deadline] { return deadline; });
}

bool ChildProcess::wait_ended(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until, [this] { return ended_; });
}

std::string ChildProcess::output(OutputStream stream) const {
    std::lock_guard lock(mutex_);
    return stream == OutputStream::out ? out_.text : err_.text;
}

std::exception_ptr ChildProcess::output_failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::vector<std::string> environment_with(const std::vector<std::string>& current,
                                          const std::vector<std::string>& overrides) {
    std::vector<std::string> env = overrides;
    for (const std::string& entry : current) {
        // The '=' stays part of the name, so an override of PATH= leaves PATHEXT= alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool overridden =
            std::any_of(overrides.begin(), overrides.end(),
                        [&](const std::string& o) { return o.starts_with(name); });
        if (!overridden) env.push_back(entry);
    }
    return env;
}

}  // namespace quorvane
