#include "subprocess_controller.hpp"

#include <chrono>
#include <exception>

#include "logging.hpp"
#include "platform.hpp"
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
    try {
        log_debug("Starting " + exe_path_ + " --host " + host_ + " --port " +
                  std::to_string(port_));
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
        proc_ = std::make_unique<quorvane::ChildProcess>(
            exe_path_, std::vector<std::string>{"--host", host_, "--port", std::to_string(port_)},
            std::move(options));
    } catch (const std::exception& e) {
        proc_.reset();
        state_ = AgentState::stopped;
        last_error_ = to_valid_utf8(e.what());
        return false;
    }
    state_ = AgentState::starting;
    last_error_.reset();
    stopped_by_us_ = false;
    return true;
}

void SubprocessController::tick() {
    if (!proc_) {
        state_ = AgentState::stopped;
        return;
    }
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
    // An agent we ended ourselves has nothing to report.
    if (!stopped_by_us_) {
        if (const auto text = agent_end_text(output, ended, port_)) {
            last_error_ = to_valid_utf8(*text);
            log_error(*last_error_);
        }
    }
    proc_.reset();
    state_ = AgentState::stopped;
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
            return {"Starting\xE2\x80\xA6", "#ff9800"};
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
