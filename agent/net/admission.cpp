/*
 * Counts sockets through move-only slots: add_pending hands one out, admit turns it from pending
 * to open, and destroying or resetting it returns whichever place it holds. A pending slot keeps
 * an iterator to its own entry in the list, which stays valid while other entries come and go.
 */
#include "admission.hpp"

#include <string>
#include <utility>

#include "logging.hpp"

namespace quorvane {

// The source is left in state none, so its destructor gives nothing back and the place is returned
// once.
Admission::Slot::Slot(Slot&& other) noexcept
    : admission_(std::move(other.admission_)),
      state_(std::exchange(other.state_, State::none)),
      pending_pos_(other.pending_pos_) {}

Admission::Slot& Admission::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        // The place held so far goes back before the new one is taken over; without the
        // self-check, this would give up the slot's own place.
        reset();
        admission_ = std::move(other.admission_);
        state_ = std::exchange(other.state_, State::none);
        pending_pos_ = other.pending_pos_;
    }
    return *this;
}

void Admission::Slot::reset() {
    // Must come before the pointer is dropped, as this slot may be the last owner of the
    // admission.
    if (admission_) admission_->give_back(*this);
    admission_.reset();
    state_ = State::none;
}

void Admission::Slot::set_evict(std::function<void()> evict) {
    if (state_ == State::pending) *pending_pos_ = std::move(evict);
}

Admission::Slot Admission::add_pending(std::function<void()> evict) {
    if (pending_.size() >= max_pending_) {
        if (!logged_pending_full_) {
            logged_pending_full_ = true;
            log_warning("Too many connections are waiting to be answered (" +
                        std::to_string(max_pending_) + "); dropping the oldest ones");
        }
        evict_oldest_pending();
    } else if (pending_.size() < max_pending_ / 2) {
        logged_pending_full_ = false;
    }
    Slot slot;
    slot.admission_ = shared_from_this();
    slot.state_ = Slot::State::pending;
    slot.pending_pos_ = pending_.insert(pending_.end(), std::move(evict));
    return slot;
}

bool Admission::evict_oldest_pending() {
    if (pending_.empty()) return false;
    // Ending the socket gives its slot back, which takes it off the list.
    const auto evict = pending_.front();
    evict();
    return true;
}

bool Admission::admit(Slot& slot) {
    if (slot.state_ != Slot::State::pending) return false;
    if (open_ >= max_open_) {
        if (!logged_open_full_) {
            logged_open_full_ = true;
            log_warning("Refusing new connections: " + std::to_string(max_open_) +
                        " are open, the most the agent serves at once");
        }
        return false;
    }
    logged_open_full_ = false;
    pending_.erase(slot.pending_pos_);
    slot.state_ = Slot::State::open;
    ++open_;
    return true;
}

void Admission::give_back(Slot& slot) {
    switch (slot.state_) {
        case Slot::State::pending:
            pending_.erase(slot.pending_pos_);
            break;
        case Slot::State::open:
            --open_;
            break;
        case Slot::State::none:
            break;
    }
    slot.state_ = Slot::State::none;
}

}  // namespace quorvane
