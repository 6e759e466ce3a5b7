// Entry of the launcher: reads the command line, opens the window and runs it
// until the user closes it.

#include <tcl.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app.hpp"
#include "data_dir.hpp"
#include "logging.hpp"
#include "notifier.hpp"
#include "options.hpp"
#include "path_text.hpp"
#include "platform.hpp"
#include "quorvane_version.hpp"

namespace {

constexpr const char* AGENT_HOST = "localhost";
constexpr int AGENT_PORT = 8765;

// Without --debug the launcher is quiet: only warnings and errors reach
// standard error, as their bare text, because that is what a user who started
// it from a terminal wants to read. With it, every record is
// LEVEL:quorvane_gui:message.
void set_up_logging(bool debug) {
    quorvane::set_logger_name("quorvane_gui");
    quorvane::set_log_threshold(debug ? quorvane::LogLevel::debug : quorvane::LogLevel::warning);
    quorvane::set_bare_log_records(!debug);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvane_gui;
    use_own_event_notifier();
    using quorvane::log_debug;
    using quorvane::log_error;
    CommandLine command_line;
    try {
        command_line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::fputs((usage_text() + "Quorvane: error: " + e.what() + "\n").c_str(), stderr);
        return 2;
    }
    if (command_line.help) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (command_line.version) {
        std::fputs(("quorvane_gui " + std::string(quorvane::quorvane_version) + "\n").c_str(),
                   stdout);
        return 0;
    }
    set_up_logging(command_line.debug);

    Tcl_FindExecutable(argv[0]);
    const auto exe = executable_path(argv[0]);
    const auto data_dir = find_data_dir(exe);
    log_debug("Data directory: " + quorvane::utf8_of(data_dir));
    const std::string agent = default_agent_executable(exe);
    log_debug("Agent: " + agent);
    try {
        App app(agent, AGENT_HOST, AGENT_PORT, data_dir);
        if (command_line.minimized) app.minimize();
        app.run();
    } catch (const std::exception& e) {
        log_error(e.what());
        return 1;
    }
    return 0;
}
