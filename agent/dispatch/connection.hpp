#pragma once

// A frontend's connection as the request thread sees it, and what the
// network side reports to the request thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "frontend_link.hpp"

namespace quorvane {

class Connection;

// WebSocket close codes the agent sends. Those from 4000 tell a page why it
// is refused: a browser hides the HTTP answer to a refused handshake from
// the page, but hands it the close frame of an accepted one.
enum class CloseCode : std::uint16_t {
    going_away = 1001,  // the agent stops
    policy_error = 1008,
    too_big = 1009,
    origin_refused = 4001,
    host_refused = 4002,
    other_account = 4003,
};

// The close reason of every connection when the agent stops.
inline constexpr std::string_view AGENT_STOPPING_REASON = "the agent is stopping";

// What the io thread reports to the request thread, in arrival order.
class ConnectionEvents {
  public:
    virtual ~ConnectionEvents() = default;
    virtual void on_open(std::shared_ptr<Connection> connection) = 0;
    virtual void on_message(std::shared_ptr<Connection> connection, std::string text) = 0;
    virtual void on_close(std::shared_ptr<Connection> connection) = 0;
};

// One frontend's WebSocket. Lives on the io thread; every public member may
// be called from any thread and only posts work to the io thread.
class Connection : public Frontend {
  public:
    void send(std::string text) override = 0;
    bool is_open() const override = 0;
    std::size_t backlog() const override = 0;
    bool stalled() const override = 0;
    void notify_when_drained(std::size_t low_water, std::function<void()> wake) override = 0;
    // Reads the next message; the server reads one message per connection
    // at a time, so a flood waits in the socket rather than in our memory.
    virtual void resume_reading() = 0;
    // Closes the connection as failed, telling the peer why.
    virtual void fail(CloseCode code, std::string reason) = 0;
};

}  // namespace quorvane
