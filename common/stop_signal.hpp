#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvane {

// A stop flag that blocking waits can select on together with a port: the
// board reader sleeps until bytes arrive or the flag is raised, never polls.
class StopSignal {
  public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void raise();
    void lower();
    bool is_raised() const { return raised_.load(); }

    // Sleeps for `duration` unless the flag is raised first; true if raised.
    bool wait_for(std::chrono::milliseconds duration) const {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        while (!is_raised()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // A platform's wait may end a little early; the loop covers the rest.
            wait_on_handle(left);
        }
        return true;
    }

    // Something a port wait can include: a descriptor that is readable
    // (POSIX) or an event that is signalled (Windows) while the flag is raised.
    std::intptr_t native_handle() const { return handle_; }

  private:
    // Blocks until the handle is signalled or about `limit` has passed.
    void wait_on_handle(std::chrono::milliseconds limit) const;

    std::atomic<bool> raised_{false};
    std::intptr_t handle_ = -1;
};

}  // namespace quorvane
