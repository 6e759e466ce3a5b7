#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "background_look.hpp"
#include "child_process.hpp"
#include "port_probe.hpp"

namespace quorvane_gui {

// waiting: our agent could not listen because another program holds the
// port; once nothing listens there any more, it is started again.
enum class AgentState { stopped, starting, running, waiting };

// The launcher's model of the agent process. No window code: the window calls
// `tick` from its timer and shows `status_text_color` and `last_error`.
// Single-threaded: every member is called from the window's event loop.
class SubprocessController {
  public:
    SubprocessController(std::string exe_path, std::string host, int port);

    bool is_running();
    // True when the agent runs already or has just been started; false, with
    // the system's reason in `last_error`, when it could not be started.
    bool start();
    // Follows the process. After it has exited, `last_error` says why: the
    // agent's own error line from its error output (waiting at most 2 s for
    // the rest of it), or else how the process ended; unless `stop` ended it.
    // An agent that found its port taken is followed by a look at who holds
    // the port and by waiting: each tick then looks, at most once a second,
    // whether the port is free, and starts the agent again when it is. The
    // looks run on threads of their own, so a tick never waits for them;
    // `last_error` names the holder once the first look is done.
    void tick();
    // Ends the agent: asks it to end, gives it a second to do so, then kills
    // whatever is left of it and what it started (its session, or its job).
    // Never fails.
    void stop() noexcept;

    // (text, colour) for the window's status line.
    std::pair<std::string, std::string> status_text_color() const;

    AgentState state() const { return state_; }
    const std::optional<std::string>& last_error() const { return last_error_; }
    // The texts of the notices the running agent gave and has not cleared,
    // as of the last tick, ordered by topic.
    std::vector<std::string> notices() const;
    std::optional<int> pid() const;

  private:
    struct NoticeInbox;
    void take_notices();
    void wait_for_port(quorvane::ChildProcess::Clock::time_point now);

    std::string exe_path_;
    std::string host_;
    int port_;
    std::unique_ptr<quorvane::ChildProcess> proc_;
    AgentState state_ = AgentState::stopped;
    std::optional<std::string> last_error_;
    bool stopped_by_us_ = false;
    // Filled from the agent's error output as it arrives (another thread).
    std::shared_ptr<NoticeInbox> inbox_;
    std::map<std::string, std::string> notices_;
    quorvane::ChildProcess::Clock::time_point next_port_look_{};
    // Looks at the port run off the window's thread (a connection may take
    // its whole time-out); their results are taken by tick.
    BackgroundLook<PortLook> holder_look_;
    BackgroundLook<bool> free_look_;
};

}  // namespace quorvane_gui
