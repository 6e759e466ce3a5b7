#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "background_look.hpp"
#include "child_process.hpp"
#include "port_probe.hpp"

namespace quorvane_gui {

class LogFile;

// waiting: our agent could not listen because another program holds the
// port; once nothing listens there any more, it is started again.
// restarting: it ended unexpectedly and is started again shortly.
enum class AgentState { stopped, starting, running, waiting, restarting };

// The launcher's model of the agent process. No window code: the window calls
// `tick` from its timer and shows `status_text_color` and `last_error`.
// Single-threaded: every member is called from the window's event loop.
class SubprocessController {
  public:
    SubprocessController(std::string exe_path, std::string host, int port);

    // Arguments after --host and --port, and "NAME=value" entries for the
    // agent's environment; both for the next start.
    void set_extra_arguments(std::vector<std::string> args) { extra_args_ = std::move(args); }
    void set_environment(std::vector<std::string> entries) { environment_ = std::move(entries); }
    // Where the agent's output and the story of its starts and ends go.
    void set_log_file(std::shared_ptr<LogFile> log) { log_ = std::move(log); }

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
    // An agent that ends unexpectedly (killed, crashed, or gone without a
    // word; not one that reported why, nor one that found its port taken) is
    // started again a second later, at most MAX_RESTARTS times a minute;
    // `restart_note` then says why.
    void tick();
    // A start asked for by the user: the count of restarts begins afresh.
    bool start_again();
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
    // Why the running agent was started again; empty when it was not.
    const std::string& restart_note() const { return restart_note_; }

    static constexpr std::size_t MAX_RESTARTS = 3;

  private:
    struct NoticeInbox;
    void take_notices();
    void wait_for_port(quorvane::ChildProcess::Clock::time_point now);
    // Whether another restart fits in the last minute's allowance; counts it.
    bool may_restart(quorvane::ChildProcess::Clock::time_point now);
    void log_event(std::string_view level, const std::string& text);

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
    std::vector<std::string> extra_args_;
    std::vector<std::string> environment_;
    std::shared_ptr<LogFile> log_;
    std::deque<quorvane::ChildProcess::Clock::time_point> restarts_;
    quorvane::ChildProcess::Clock::time_point restart_at_{};
    std::string restart_note_;
    std::string pending_note_;
};

}  // namespace quorvane_gui
