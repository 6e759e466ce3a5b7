#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "child_process.hpp"

namespace quorvane_gui {

enum class AgentState { stopped, starting, running };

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
    void tick();
    // Ends the agent: asks it to end, gives it a second to do so, then kills
    // whatever is left of it and what it started (its session, or its job).
    // Never fails.
    void stop() noexcept;

    // (text, colour) for the window's status line.
    std::pair<std::string, std::string> status_text_color() const;

    AgentState state() const { return state_; }
    const std::optional<std::string>& last_error() const { return last_error_; }
    std::optional<int> pid() const;

  private:
    std::string exe_path_;
    std::string host_;
    int port_;
    std::unique_ptr<quorvane::ChildProcess> proc_;
    AgentState state_ = AgentState::stopped;
    std::optional<std::string> last_error_;
    bool stopped_by_us_ = false;
};

}  // namespace quorvane_gui
