#pragma once

// The bookkeeping that keeps the number of sockets bounded: sockets still
// in their handshake (the oldest is dropped to make room for a new one) and
// open connections (more are refused). io thread only.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>

namespace quorvane {

class Admission : public std::enable_shared_from_this<Admission> {
  public:
    // A socket's place in the admission's books, pending or open; destroyed
    // (or reset), it gives the place back.
    class Slot {
      public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { reset(); }

        // Gives the place back, whichever it was.
        void reset();
        // A pending place that changes owner: `evict` is how the admission
        // ends the new one.
        void set_evict(std::function<void()> evict);

      private:
        friend class Admission;
        enum class State { none, pending, open };
        using Evict = std::function<void()>;
        using PendingList = std::list<Evict>;

        std::shared_ptr<Admission> admission_;
        State state_ = State::none;
        PendingList::iterator pending_pos_;
    };

    Admission(std::size_t max_pending, std::size_t max_open)
        : max_pending_(max_pending), max_open_(max_open) {}

    // A new socket, still in its handshake; `evict` ends it when a newer one
    // needs its place, and must give the slot back. Drops the oldest such
    // socket when there are already too many.
    Slot add_pending(std::function<void()> evict);
    // Drops the oldest socket still in its handshake; false if there is none.
    bool evict_oldest_pending();
    // The handshake is through and the request allowed: true when the slot
    // now holds an open place, false when too many are open already.
    bool admit(Slot& slot);

    std::size_t pending() const { return pending_.size(); }
    std::size_t open() const { return open_; }

  private:
    void give_back(Slot& slot);

    const std::size_t max_pending_;
    const std::size_t max_open_;
    Slot::PendingList pending_;  // oldest first
    std::size_t open_ = 0;
    // Each flood is logged once, not once per socket.
    bool logged_pending_full_ = false;
    bool logged_open_full_ = false;
};

}  // namespace quorvane
