// The window's ways out to the desktop: notifications, the menu's actions
// (the status page, the console, the log folder, a problem report) and a
// start by hand.

#include <tcl.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "app.hpp"
#include "log_file.hpp"
#include "logging.hpp"
#include "path_text.hpp"
#include "platform.hpp"
#include "quorvane_version.hpp"
#include "report.hpp"
#include "tray.hpp"

namespace quorvane_gui {

using quorvane::log_debug;
using quorvane::log_error;

namespace {

// The log records a problem report carries.
constexpr std::size_t REPORT_LOG_LINES = 40;

}  // namespace

// Runs at the end of each heartbeat, after set_status(), so shown_status_ already holds this
// beat's status when it goes to the tray. Without a tray nothing is recorded as told.
void App::notify_changes() {
    if (!tray_) return;
    tray_->set_status(shown_status_.first);
    // A set, so two notices with the same text in one beat make one notification.
    std::set<std::pair<std::string, std::string>> now;
    for (const auto& notice : agent_proc_ctl_.notices()) now.emplace("Quorvane", notice);
    // The closing_ test keeps a stop caused by closing the window from being announced as a
    // failure.
    if (agent_proc_ctl_.state() == AgentState::stopped && agent_proc_ctl_.last_error() &&
        !closing_) {
        now.emplace("Quorvane Agent stopped", *agent_proc_ctl_.last_error());
    }
    for (const auto& item : now) {
        if (notified_.count(item) == 0) {
            log_debug("Notification: " + item.first + ": " + item.second);
            // What the user was told belongs to the story a report tells.
            if (log_)
                log_->add_record("INFO", "Told the desktop: " + item.first + ": " + item.second);
            tray_->notify(item.first, item.second);
        }
    }
    // Replaced, not merged: a notice seen in beats 1 and 2 is told once, but one that is gone in
    // beat 2 and back in beat 3 is told again.
    notified_ = std::move(now);
}

// Redraws status and error at once instead of up to 400 ms later; the tray and notifications wait
// for the next heartbeat.
void App::start_again() {
    if (closing_) return;
    if (!agent_proc_ctl_.start_again()) {
        log_error("Erro ao iniciar agente: " + agent_proc_ctl_.last_error().value_or(""));
    }
    set_status();
    set_error();
}

void App::open(const std::string& target) {
    if (!open_with_desktop(target)) quorvane::log_warning("Cannot open " + target);
}

void App::open_status_page() {
    open("http://" + host_ + ":" + std::to_string(port_) + "/");
}

void App::open_console() {
    open("http://" + host_ + ":" + std::to_string(port_) + "/console");
}

void App::open_log_folder() {
    if (!log_) return;
    std::error_code ec;
    // A failure here is ignored through ec; opening is still tried, and open() logs a warning if
    // that fails.
    std::filesystem::create_directories(log_->path().parent_path(), ec);
    open(quorvane::utf8_of(log_->path().parent_path()));
}

void App::copy_report() {
    ReportFacts facts;
    facts.version = "quorvane_gui " + std::string(quorvane::quorvane_version);
    facts.agent = agent_exe_;
    facts.system = system_description();
    facts.status = agent_proc_ctl_.status_text_color().first;
    // The current error wins; the reason for an earlier restart is used only when there is none.
    facts.error = agent_proc_ctl_.last_error().value_or(agent_proc_ctl_.restart_note());
    facts.notices = agent_proc_ctl_.notices();
    if (log_) {
        facts.log_file = quorvane::utf8_of(log_->path());
        facts.log_lines = log_->last_lines(REPORT_LOG_LINES);
    }
    const std::string report = problem_report(facts);
    // Tk's append adds to what this application already put on the clipboard, so it is cleared
    // first. The "--" ends the options, so a report starting with a dash is still taken as text.
    tcl({"clipboard", "clear"});
    tcl({"clipboard", "append", "--", report});
    log_debug("Report copied: " + std::to_string(report.size()) + " bytes");
}

}  // namespace quorvane_gui
