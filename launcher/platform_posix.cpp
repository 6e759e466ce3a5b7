/*
 * Locates the launcher and its agent on a POSIX system, names signals, and turns termination
 * signals into calls of one stored function. The agent is looked for beside the launcher's path
 * first, so that path has to be found beforehand.
 */
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <system_error>

#include "executable_path.hpp"
#include "platform.hpp"

namespace quorvane_gui {

std::filesystem::path executable_path(const char* argv0) {
    auto path = quorvane::executable_path();
    if (!path.empty()) return path;
    std::error_code ec;
    path = std::filesystem::weakly_canonical(argv0 ? argv0 : "", ec);
    return ec ? std::filesystem::path(argv0 ? argv0 : "") : path;
}

std::string default_agent_executable(const std::filesystem::path& launcher_exe) {
    // Run from a build tree, the launcher must start the agent built with it,
    // not one installed on the search path.
    const std::filesystem::path beside = launcher_exe.parent_path() / "quorvane";
    std::error_code ec;
    // The file type is tested as well because X_OK also succeeds for a searchable directory. An
    // error in the test counts as no agent here.
    if (!launcher_exe.empty() && std::filesystem::is_regular_file(beside, ec) &&
        ::access(beside.c_str(), X_OK) == 0) {
        return beside.string();
    }
    return "quorvane";
}

std::string signal_name(int signal) {
    const char* name = ::strsignal(signal);
    return name ? name : "";
}

namespace {
void (*termination_notify)() = nullptr;

extern "C" void on_termination_signal(int) {
    if (termination_notify) termination_notify();
}
}  // namespace

void on_termination_request(void (*notify)()) {
    // Stored before the handlers are installed, so that a signal arriving at once finds it.
    termination_notify = notify;
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

}  // namespace quorvane_gui
