#include "options.hpp"

#include <array>
#include <string_view>

namespace quorvane_gui {
namespace {

constexpr std::string_view PROGRAM_NAME = "Quorvane";
constexpr std::string_view DESCRIPTION = "Quorvane Agent";
constexpr std::array<std::string_view, 2> LONG_OPTIONS = {"debug", "help"};

std::string_view resolve_long_option(std::string_view arg) {
    std::string_view name = arg.substr(2);
    if (name.find('=') != std::string_view::npos) {
        throw UsageError("argument " + std::string(arg) + ": takes no value");
    }
    std::vector<std::string_view> matches;
    for (std::string_view option : LONG_OPTIONS) {
        if (option == name) return option;
        if (!name.empty() && option.starts_with(name)) matches.push_back(option);
    }
    if (matches.size() == 1) return matches.front();
    if (matches.empty()) throw UsageError("unrecognized arguments: " + std::string(arg));
    std::string candidates;
    for (std::string_view m : matches) {
        candidates += (candidates.empty() ? "--" : ", --") + std::string(m);
    }
    throw UsageError("ambiguous option: " + std::string(arg) + " could match " + candidates);
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine result;
    for (const std::string& arg : args) {
        if (arg == "-h") {
            result.help = true;
            return result;
        }
        if (!arg.starts_with("--") || arg.size() == 2) {
            throw UsageError("unrecognized arguments: " + arg);
        }
        std::string_view option = resolve_long_option(arg);
        if (option == "help") {
            result.help = true;
            return result;
        }
        result.debug = true;
    }
    return result;
}

std::string usage_text() {
    return "usage: " + std::string(PROGRAM_NAME) + " [-h]\n";
}

std::string help_text() {
    // "--debug" is left out on purpose: it is for developers only.
    return usage_text() + "\n" + std::string(DESCRIPTION) +
           "\n\noptions:\n  -h, --help  show this help message and exit\n";
}

}  // namespace quorvane_gui
