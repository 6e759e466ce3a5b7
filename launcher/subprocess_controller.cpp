#include "subprocess_controller.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "agent_reports.hpp"
#include "log_file.hpp"
#include "logging.hpp"
#include "platform.hpp"
#include "port_probe.hpp"
#include "text.hpp"

namespace quorvane_gui {

using quorvane::log_debug;
using quorvane::log_error;

namespace {

constexpr auto OUTPUT_COLLECT_TIMEOUT = std::chrono::seconds(2);
// How long the agent has to end on its own once asked.
constexpr auto STOP_GRACE = std::chrono::seconds(1);
// The agent's error output kept; its end says why it ended.
constexpr std::size_t STDERR_TAIL_BYTES = 64 * 1024;
// How long the port's holder has to answer, per address.
constexpr auto PROBE_TIMEOUT = std::chrono::milliseconds(800);
// While waiting for the port: how often to look, and how long a connection
// to it may take on loopback.
constexpr auto PORT_LOOK_INTERVAL = std::chrono::seconds(1);
constexpr auto PORT_LOOK_TIMEOUT = std::chrono::milliseconds(300);
// Longer lines are cut to this; every notice is far shorter.
constexpr std::size_t MAX_LINE_BYTES = 8 * 1024;
// An agent that ended unexpectedly is started again after this pause (so
// that a crash at start does not spin), at most MAX_RESTARTS times within
// RESTART_WINDOW.
constexpr auto RESTART_DELAY = std::chrono::seconds(1);
constexpr auto RESTART_WINDOW = std::chrono::minutes(1);

AgentExit agent_exit(const quorvane::ChildExit& ended) {
    AgentExit result;
    result.code = ended.code;
    if (ended.by_signal) {
        result.kind = AgentExit::Kind::killed;
        result.signal_name = signal_name(static_cast<int>(ended.code));
    }
    return result;
}

}  // namespace

// The notice lines of the agent's error output, gathered as they arrive on
// the output thread and taken by the window's thread at each tick.
struct SubprocessController::NoticeInbox {
    std::mutex mutex;
    std::string partial;
    std::vector<std::string> lines;

    void add(std::string_view data) {
        std::lock_guard lock(mutex);
        for (const char c : data) {
            if (c != '\n') {
                if (partial.size() < MAX_LINE_BYTES) partial += c;
                continue;
            }
            if (partial.starts_with(quorvane::NOTICE_PREFIX)) lines.push_back(std::move(partial));
            partial.clear();
        }
    }

    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

SubprocessController::SubprocessController(std::string exe_path, std::string host, int port)
    : exe_path_(std::move(exe_path)), host_(std::move(host)), port_(port) {}

bool SubprocessController::is_running() {
    return proc_ && !proc_->has_exited();
}

bool SubprocessController::start() {
    if (is_running()) return true;
    // A previous agent that exited without a tick is collected first, so
    // that its process id is released.
    proc_.reset();
    // What a look at the port finds no longer matters.
    holder_look_.cancel();
    free_look_.cancel();
    try {
        std::vector<std::string> args{"--host", host_, "--port", std::to_string(port_)};
        args.insert(args.end(), extra_args_.begin(), extra_args_.end());
        std::string command = exe_path_;
        for (const auto& arg : args) command += " " + arg;
        log_debug("Starting " + command);
        log_event("INFO", "Starting " + command);
        quorvane::ChildOptions options;
        // Nothing we show comes from its standard output.
        options.out = quorvane::ChildOptions::Output::discard;
        options.keep_err = STDERR_TAIL_BYTES;
        options.keep_latest = true;
        options.own_session = true;
        // It never outlives us, however we end; asked rather than killed,
        // so that it can end a flash and remove its image itself.
        options.asked_to_end_when_we_die = true;
        options.stop_event = true;
        options.environment = environment_;
        inbox_ = std::make_shared<NoticeInbox>();
        options.on_output = [inbox = inbox_, log = log_](quorvane::OutputStream stream,
                                                         std::string_view data) {
            if (stream != quorvane::OutputStream::err) return;
            inbox->add(data);
            if (log) log->add_output(data);
        };
        proc_ = std::make_unique<quorvane::ChildProcess>(exe_path_, std::move(args),
                                                         std::move(options));
    } catch (const std::exception& e) {
        proc_.reset();
        state_ = AgentState::stopped;
        last_error_ = to_valid_utf8(e.what());
        log_event("ERROR", *last_error_);
        return false;
    }
    state_ = AgentState::starting;
    last_error_.reset();
    notices_.clear();
    stopped_by_us_ = false;
    restart_note_ = std::exchange(pending_note_, {});
    return true;
}

bool SubprocessController::start_again() {
    restarts_.clear();
    pending_note_.clear();
    return start();
}

bool SubprocessController::may_restart(quorvane::ChildProcess::Clock::time_point now) {
    while (!restarts_.empty() && now - restarts_.front() >= RESTART_WINDOW) restarts_.pop_front();
    if (restarts_.size() >= MAX_RESTARTS) return false;
    restarts_.push_back(now);
    return true;
}

void SubprocessController::log_event(std::string_view level, const std::string& text) {
    if (log_) log_->add_record(level, text);
}

void SubprocessController::tick() {
    const auto now = quorvane::ChildProcess::Clock::now();
    if (!proc_) {
        if (state_ == AgentState::waiting) {
            wait_for_port(now);
        } else if (state_ == AgentState::restarting) {
            if (now < restart_at_) return;
            log_debug("Starting the agent again");
            if (!start()) log_error("Erro ao iniciar agente: " + last_error_.value_or(""));
        } else {
            state_ = AgentState::stopped;
        }
        return;
    }
    take_notices();
    if (!proc_->has_exited()) {
        state_ = AgentState::running;
        return;
    }
    // Output not complete within the time (a descendant of the agent still
    // holds its pipes) is left out; how the process ended is still known.
    std::optional<std::string> output;
    if (proc_->wait_finished(OUTPUT_COLLECT_TIMEOUT)) {
        output = proc_->output(quorvane::OutputStream::err);
    }
    std::optional<AgentExit> ended;
    if (const auto exit = proc_->exit()) ended = agent_exit(*exit);
    if (ended) log_debug("Agent process ended: " + describe_exit(*ended));
    if (const auto line = output ? error_line(*output) : std::nullopt) {
        log_debug("Agent's error line: " + to_valid_utf8(*line));
    }
    proc_.reset();
    notices_.clear();
    state_ = AgentState::stopped;
    restart_note_.clear();
    // An agent we ended ourselves has nothing to report.
    if (stopped_by_us_) {
        log_event("INFO", "Agent stopped");
        return;
    }
    if (ended && ended->kind == AgentExit::Kind::exited &&
        ended->code == quorvane::EXIT_STATUS_ADDRESS_IN_USE) {
        // Someone else holds the port; who it is decides what the user reads.
        // Found on a thread of its own: the window goes on meanwhile.
        holder_look_.start(
            [host = host_, port = port_] { return who_holds_port(host, port, PROBE_TIMEOUT); });
        state_ = AgentState::waiting;
        next_port_look_ = now + PORT_LOOK_INTERVAL;
        return;
    }
    const EndJudgement end = judge_end(output, ended);
    if (!end.reason.empty()) {
        last_error_ = to_valid_utf8(end.reason);
        log_error(*last_error_);
        log_event("ERROR", *last_error_);
    }
    if (end.unexpected && may_restart(now)) {
        state_ = AgentState::restarting;
        restart_at_ = now + RESTART_DELAY;
        pending_note_ = last_error_.value_or("");
        log_event("INFO", "Starting the agent again (" + std::to_string(restarts_.size()) + " of " +
                              std::to_string(MAX_RESTARTS) + " a minute)");
    }
}

// Taking over from whoever held the port once it is free: no window stays
// behind saying that another agent runs when none does, and it works the
// same for an agent of another window, one started by hand, or any other
// program, on every system.
void SubprocessController::wait_for_port(quorvane::ChildProcess::Clock::time_point now) {
    if (const auto holder = holder_look_.ready()) {
        last_error_ = port_taken_text(holder->holder, port_, holder->owner);
        log_error(*last_error_);
        log_event("ERROR", *last_error_);
    }
    // Who holds it is said before it is looked at again.
    if (holder_look_.running()) return;
    if (const auto held = free_look_.ready()) {
        if (*held) return;
        log_debug("Port " + std::to_string(port_) + " is free again: starting the agent");
        if (!start()) log_error("Erro ao iniciar agente: " + last_error_.value_or(""));
        return;
    }
    if (free_look_.running() || now < next_port_look_) return;
    next_port_look_ = now + PORT_LOOK_INTERVAL;
    free_look_.start(
        [host = host_, port = port_] { return anyone_listens(host, port, PORT_LOOK_TIMEOUT); });
}

void SubprocessController::take_notices() {
    if (!inbox_) return;
    for (const std::string& line : inbox_->take()) {
        const auto notice = quorvane::parse_notice_line(line);
        if (!notice) continue;
        if (notice->text.empty()) {
            notices_.erase(notice->topic);
        } else {
            notices_[notice->topic] = to_valid_utf8(notice->text);
        }
    }
}

std::vector<std::string> SubprocessController::notices() const {
    std::vector<std::string> texts;
    for (const auto& [topic, text] : notices_) texts.push_back(text);
    return texts;
}

void SubprocessController::stop() noexcept {
    try {
        if (proc_ && !proc_->has_exited()) {
            log_debug("Stopping agent process of pid " + std::to_string(proc_->pid()));
            stopped_by_us_ = true;
            (void)proc_->stop(STOP_GRACE);
        }
    } catch (...) {
    }
}

std::pair<std::string, std::string> SubprocessController::status_text_color() const {
    switch (state_) {
        case AgentState::running:
            return {"Running", "#4caf50"};
        case AgentState::starting:
        case AgentState::restarting:
            return {"Starting\xE2\x80\xA6", "#ff9800"};
        case AgentState::waiting:
            return {"Waiting\xE2\x80\xA6", "#ff9800"};
        case AgentState::stopped:
            break;
    }
    return {"Stopped", "#f44336"};
}

std::optional<int> SubprocessController::pid() const {
    if (!proc_) return std::nullopt;
    return proc_->pid();
}

}  // namespace quorvane_gui
