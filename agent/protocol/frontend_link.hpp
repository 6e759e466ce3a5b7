#pragma once

// The frontends as the board and the request handlers see them: a
// connection that takes messages, and the link to whichever one is current.
//
// A Frontend is one connection. It lives on the io thread; its members may be
// called from any thread and never block (send only queues).

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stop_signal.hpp"

namespace quorvane {

// What a frontend can ask for beyond the basic protocol. One that never asks
// gets exactly the basic messages.
enum class Feature : unsigned {
    flash_progress = 1,  // "flash_progress" messages while a flash runs
    reasons = 2,         // a "reason" on failures and on bad board states
    handover = 4,        // a "handover" message when a newer frontend takes over
};

// The wire names of the features, and the feature a name stands for.
std::vector<std::string> feature_names(unsigned features);
std::optional<Feature> feature_named(std::string_view name);

// A connected frontend.
class Frontend {
  public:
    virtual ~Frontend() = default;
    // Features this frontend asked for (Feature bits); any thread.
    void enable(Feature feature) { features_ |= static_cast<unsigned>(feature); }
    bool wants(Feature feature) const {
        return (features_.load() & static_cast<unsigned>(feature)) != 0;
    }
    unsigned features() const { return features_.load(); }

    // The Origin its handshake came with; none for a native client. Set
    // before the connection is handed to anyone, constant afterwards.
    virtual std::optional<std::string> origin() const { return std::nullopt; }

    // Queues one text message; never blocks. Dropped once the peer is gone.
    virtual void send(std::string text) = 0;
    virtual bool is_open() const = 0;
    // Bytes handed to send() and not yet written out.
    virtual std::size_t backlog() const { return 0; }
    // True while a write has made no progress for long: the peer reads nothing.
    virtual bool stalled() const { return false; }
    // Calls `wake` (from any thread, possibly at once) when the backlog has
    // fallen to `low_water` or below, or the connection has ended. One
    // watch at a time; a new one replaces the old.
    virtual void notify_when_drained(std::size_t low_water, std::function<void()> wake) {
        (void)low_water;
        wake();
    }

  private:
    std::atomic<unsigned> features_{0};
};

// What the board and the request handlers may do with the current frontend.
class FrontendLink {
  public:
    enum class Delivery { sent, no_frontend, closed };

    virtual ~FrontendLink() = default;
    // Sends to the current frontend; dropped when there is none or it closed.
    virtual Delivery send(const std::string& text) = 0;
    // Sends `extended` to a current frontend that asked for `feature`, and
    // `plain` to one that did not (nothing when `plain` is empty).
    virtual Delivery send(Feature feature, const std::string& plain,
                          const std::string& extended) = 0;
    // Returns once the current frontend has taken most of what was sent to
    // it (or is gone, or reads nothing at all), or `stop` is raised. A
    // frontend that reads, only more slowly than the board talks, thereby
    // holds the board back instead of piling messages up in our memory.
    virtual void wait_until_caught_up(const StopSignal& stop) = 0;
    // Ends every wait_until_caught_up() under way; call after raising its stop.
    virtual void interrupt_waits() = 0;
};

// Sends an "arduino_status" message; one with a reason goes to frontends
// that asked for reasons, the others get the status alone.
void send_board_status(FrontendLink& frontend, std::string_view status,
                       std::string_view reason = {});

}  // namespace quorvane
