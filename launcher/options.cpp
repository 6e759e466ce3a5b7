#include "options.hpp"

#include <string_view>

#include "option_parser.hpp"

namespace quorvane_gui {
namespace {

using quorvane::OptionError;
using quorvane::OptionSpec;

constexpr std::string_view PROGRAM_NAME = "Quorvane";
constexpr std::string_view DESCRIPTION = "Quorvane Agent";
constexpr OptionSpec LAUNCHER_OPTIONS[] = {{"debug"}, {"help", 'h'}, {"minimized"}, {"version"}};

// The launcher words its usage errors its own way.
std::string describe(const OptionError& e) {
    // None of the launcher's options takes a value, so any "=" is refused as
    // such, whatever stands before it.
    const std::string& arg = e.argument();
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
        return "argument " + arg + ": takes no value";
    }
    switch (e.kind()) {
        case OptionError::Kind::ambiguous: {
            std::string candidates;
            for (std::string_view m : e.candidates()) {
                candidates += (candidates.empty() ? "--" : ", --") + std::string(m);
            }
            return "ambiguous option: " + e.argument() + " could match " + candidates;
        }
        default:
            return "unrecognized arguments: " + e.argument();
    }
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine result;
    try {
        quorvane::OptionParser parser(LAUNCHER_OPTIONS, args);
        while (const auto item = parser.next()) {
            if (!item->option) throw UsageError("unrecognized arguments: " + item->value);
            if (item->option->name == "help") {
                result.help = true;
                return result;
            }
            if (item->option->name == "version") {
                result.version = true;
                return result;
            }
            if (item->option->name == "minimized") {
                result.minimized = true;
            } else {
                result.debug = true;
            }
        }
    } catch (const OptionError& e) {
        throw UsageError(describe(e));
    }
    return result;
}

std::string usage_text() {
    return "usage: " + std::string(PROGRAM_NAME) + " [-h] [--minimized] [--debug] [--version]\n";
}

std::string help_text() {
    return usage_text() + "\n" + std::string(DESCRIPTION) +
           "\n\noptions:\n"
           "  -h, --help   show this help message and exit\n"
           "  --minimized  start with the window minimised, or only in the notification\n"
           "               area where the desktop has one (as when started at login)\n"
           "  --debug      log at debug level, the agent too (its log file as well)\n"
           "  --version    print the version and exit\n";
}

}  // namespace quorvane_gui
