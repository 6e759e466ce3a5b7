#pragma once

// Which connection is the current frontend, and sending to it.
//
// Threads and ownership:
// - The request thread alone changes the current frontend (open/close); the
//   request thread and the board reader both send through the hub.
// - `mutex_` guards `current_`. It is held while a message is handed to the
//   current connection (which only queues it), so that a connection becomes
//   current and gets its greeting in one step: no board message can slip in
//   ahead of the greeting. It is never held across a wait.
// - wait_until_caught_up() is the board reader's only wait on a frontend: it
//   sleeps on `drained_` until the connection reports its backlog drained,
//   the connection ends or stalls, or the reader is asked to stop.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "frontend_link.hpp"

namespace quorvane {

class FrontendHub final : public FrontendLink {
  public:
    // Backlog of the current frontend at which the reader waits for it, and
    // down to which it waits.
    static constexpr std::size_t HIGH_WATER = 256 * 1024;
    static constexpr std::size_t LOW_WATER = 64 * 1024;

    // Makes `connection` the current frontend and greets it, in one step;
    // the one it replaces hears of it if it asked for handover.
    void open(const std::shared_ptr<Frontend>& connection);
    // Forgets `connection` if it is the current frontend; older ones change
    // nothing.
    void close(const std::shared_ptr<Frontend>& connection);
    std::shared_ptr<Frontend> current() const;

    Delivery send(const std::string& text) override;
    Delivery send(Feature feature, const std::string& plain, const std::string& extended) override;
    void wait_until_caught_up(const StopSignal& stop) override;
    void interrupt_waits() override;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<Frontend> current_;
    std::condition_variable drained_;
    std::uint64_t drain_count_ = 0;
};

}  // namespace quorvane
