/*
 * Queues what is sent to a frontend so that a test can take it in order of arrival. One mutex
 * guards the queue and the open flag, and send() wakes a waiting next(). Closing stops new
 * messages, but those already queued can still be taken.
 */
#include "fake_frontend.hpp"

namespace quorvane::testing {

void FakeFrontend::send(std::string text) {
    {
        std::lock_guard lock(mutex_);
        if (!open_) return;
        messages_.push_back(std::move(text));
    }
    // Notified after the lock is released, so the woken reader need not wait for the mutex.
    arrived_.notify_all();
}

bool FakeFrontend::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void FakeFrontend::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
}

std::optional<std::string> FakeFrontend::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
    std::string text = std::move(messages_.front());
    messages_.pop_front();
    return text;
}

std::vector<std::string> FakeFrontend::until(const std::string& expected,
                                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> taken;
    for (;;) {
        // One deadline covers the whole search: with 15 s allowed and a message after 4 s, next()
        // gets 11 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        auto message = next(left);
        if (!message) return {};
        taken.push_back(*message);
        if (*message == expected) return taken;
    }
}

std::vector<std::string> FakeFrontend::drain() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(messages_.begin(), messages_.end());
    messages_.clear();
    return out;
}

}  // namespace quorvane::testing
