#include "admission.hpp"

#include <string>
#include <utility>

#include "logging.hpp"

namespace quorvane {

AdmissionSlot::AdmissionSlot(AdmissionSlot&& other) noexcept
    : admission_(std::move(other.admission_)),
      state_(std::exchange(other.state_, State::none)),
      pending_pos_(other.pending_pos_) {}

AdmissionSlot& AdmissionSlot::operator=(AdmissionSlot&& other) noexcept {
    if (this != &other) {
        reset();
        admission_ = std::move(other.admission_);
        state_ = std::exchange(other.state_, State::none);
        pending_pos_ = other.pending_pos_;
    }
    return *this;
}

void AdmissionSlot::reset() {
    if (admission_) admission_->give_back(*this);
    admission_.reset();
    state_ = State::none;
}

AdmissionSlot Admission::add_pending(std::function<void()> evict) {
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
    AdmissionSlot slot;
    slot.admission_ = shared_from_this();
    slot.state_ = AdmissionSlot::State::pending;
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

bool Admission::admit(AdmissionSlot& slot) {
    if (slot.state_ != AdmissionSlot::State::pending) return false;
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
    slot.state_ = AdmissionSlot::State::open;
    ++open_;
    return true;
}

void Admission::give_back(AdmissionSlot& slot) {
    switch (slot.state_) {
        case AdmissionSlot::State::pending:
            pending_.erase(slot.pending_pos_);
            break;
        case AdmissionSlot::State::open:
            --open_;
            break;
        case AdmissionSlot::State::none:
            break;
    }
    slot.state_ = AdmissionSlot::State::none;
}

}  // namespace quorvane
