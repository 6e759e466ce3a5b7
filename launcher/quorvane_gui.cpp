// Entry of the launcher: reads the command line, opens the window and runs it
// until the user closes it.

#include <tcl.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "data_dir.hpp"
#include "log_file.hpp"
#include "logging.hpp"
#include "notifier.hpp"
#include "options.hpp"
#include "path_text.hpp"
#include "platform.hpp"
#include "quorvane_version.hpp"
#include "single_instance.hpp"
#include "tray.hpp"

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

    // Before any window: a second launcher shows the first one's and ends.
    SingleInstance instance;
    if (!instance.first()) {
        if (instance.ask_first_to_show()) {
            log_debug("The running launcher shows its window");
            return 0;
        }
        if (!instance.first()) {
            log_error("Another Quorvane window is open but does not answer");
            return 1;
        }
    }

    Tcl_FindExecutable(argv[0]);
    const auto exe = executable_path(argv[0]);
    const auto data_dir = find_data_dir(exe);
    log_debug("Data directory: " + quorvane::utf8_of(data_dir));
    const std::string agent = default_agent_executable(exe);
    log_debug("Agent: " + agent);
    try {
        App app(agent, AGENT_HOST, AGENT_PORT, data_dir);
        if (command_line.debug) app.controller().set_extra_arguments({"--debug"});
        std::shared_ptr<LogFile> log;
        if (const auto path = default_log_file(); !path.empty()) {
            log = std::make_shared<LogFile>(path);
            app.controller().set_log_file(log);
            // The agent's status page says where its log goes.
            app.controller().set_environment({"QUORVANE_LOG_FILE=" + quorvane::utf8_of(path)});
            app.use_log_file(log);
        }
        instance.serve([&app] { app.show(); });
        const auto tray =
            Tray::create(TrayActions{[&app] { app.show(); }, [&app] { app.open_status_page(); },
                                     [&app] { app.open_console(); }, [&app] { app.on_close(); }});
        app.use_tray(tray.get());
        if (log) {
            log->add_record("INFO",
                            tray->shown() ? "In the notification area" : "No notification area");
        }
        if (command_line.minimized) app.minimize();
        app.run();
    } catch (const std::exception& e) {
        log_error(e.what());
        return 1;
    }
    return 0;
}
