#include "frontend_hub.hpp"

#include "logging.hpp"
#include "messages.hpp"

namespace quorvane {

namespace {

// Every message to a frontend shows in the debug log.
void log_sent(const std::string& text) {
    if (log_enabled(LogLevel::debug)) log_debug("[AGENT] " + log_excerpt(text));
}

// A write this long without progress means a peer that reads nothing; the
// wait looks again this often so that it notices one that stalls meanwhile.
constexpr auto stall_recheck = std::chrono::milliseconds(250);

}  // namespace

void FrontendHub::open(const std::shared_ptr<Frontend>& connection) {
    const std::string greeting = agent_status_message();
    bool told_previous = false;
    {
        std::lock_guard lock(mutex_);
        // The one it replaces stays open but hears nothing more; one that
        // asked is told so, rather than left waiting.
        if (current_ && current_ != connection && current_->is_open() &&
            current_->wants(Feature::handover)) {
            current_->send(handover_message());
            told_previous = true;
        }
        current_ = connection;
        connection->send(greeting);
    }
    if (told_previous) log_sent(handover_message());
    log_sent(greeting);
}

void FrontendHub::close(const std::shared_ptr<Frontend>& connection) {
    {
        std::lock_guard lock(mutex_);
        if (current_ != connection) return;
        current_.reset();
    }
    // Wakes a waiter, whose loop then sees that its frontend is no longer current.
    drained_.notify_all();
}

std::shared_ptr<Frontend> FrontendHub::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

FrontendLink::Delivery FrontendHub::send(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        if (!current_) return Delivery::no_frontend;
        if (!current_->is_open()) return Delivery::closed;
        current_->send(text);
    }
    log_sent(text);
    return Delivery::sent;
}

FrontendLink::Delivery FrontendHub::send(Feature feature, const std::string& plain,
                                         const std::string& extended) {
    const std::string* sent = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!current_) return Delivery::no_frontend;
        if (!current_->is_open()) return Delivery::closed;
        sent = current_->wants(feature) ? &extended : &plain;
        // An empty variant means this frontend gets nothing, yet the result is still
        // Delivery::sent.
        if (!sent->empty()) current_->send(*sent);
    }
    if (!sent->empty()) log_sent(*sent);
    return Delivery::sent;
}

void FrontendHub::wait_until_caught_up(const StopSignal& stop) {
    const std::shared_ptr<Frontend> frontend = current();
    if (!frontend || frontend->backlog() <= HIGH_WATER) return;

    std::uint64_t seen = 0;
    {
        std::lock_guard lock(mutex_);
        seen = drain_count_;
    }
    frontend->notify_when_drained(LOW_WATER, [this] {
        {
            std::lock_guard lock(mutex_);
            ++drain_count_;
        }
        drained_.notify_all();
    });
    std::unique_lock lock(mutex_);
    while (drain_count_ == seen && !stop.is_raised() && current_ == frontend &&
           frontend->is_open() && !frontend->stalled()) {
        drained_.wait_for(lock, stall_recheck);
    }
}

// Taking the lock once orders this call against the waiter: it either has yet to check its stop
// signal or is already asleep and gets the notification. The signal must be raised before this
// call.
void FrontendHub::interrupt_waits() {
    { std::lock_guard lock(mutex_); }
    drained_.notify_all();
}

}  // namespace quorvane
