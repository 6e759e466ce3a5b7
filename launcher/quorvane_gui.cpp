// Entry of the launcher: reads the command line, opens the window and runs it
// until the user closes it.

#include <tcl.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app.hpp"
#include "data_dir.hpp"
#include "log.hpp"
#include "options.hpp"
#include "platform.hpp"

namespace {

constexpr const char* AGENT_HOST = "localhost";
constexpr int AGENT_PORT = 8765;

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvane_gui;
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
    set_debug_logging(command_line.debug);

    Tcl_FindExecutable(argv[0]);
    const auto exe = executable_path(argv[0]);
    const auto data_dir = find_data_dir(exe);
    log_debug("Data directory: " + data_dir.string());
    try {
        App app(default_agent_executable(), AGENT_HOST, AGENT_PORT, data_dir);
        app.run();
    } catch (const std::exception& e) {
        log_error(e.what());
        return 1;
    }
    return 0;
}
