#include "options.hpp"

#include <set>

#include "option_parser.hpp"
#include "quorvane_version.hpp"

namespace quorvane {

namespace {

constexpr const char* usage_line =
    "usage: Quorvane [-h] [--host HOST] [--port PORT] [--debug] [--version]\n";

// --allow-origin and --allow-other-users weaken the agent's guard for
// packagers and developers who know why; help leaves them to the manual.
constexpr OptionSpec AGENT_OPTIONS[] = {
    {"help", 'h'},
    {"debug"},
    {"host", '\0', true},
    {"port", '\0', true},
    {"allow-origin", '\0', true},
    {"allow-other-users"},
    {"version"},
};

void print_help(std::ostream& out) {
    out << usage_line << "\nQuorvane Agent\n\noptions:\n"
        << "  -h, --help   show this help message and exit\n"
        << "  --host HOST  listening host (default: localhost, both loopback addresses)\n"
        << "  --port PORT  listening port or service name (default: 8765)\n"
        << "  --debug      log at debug level\n"
        << "  --version    print the name and version and exit\n";
}

// "--opt=value" becomes "--opt" "value", so that "--port=" is an empty
// value like "--port ''", and "--debug=yes" a stray argument.
std::vector<std::string> split_assignments(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& arg : args) {
        const auto eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            out.push_back(arg.substr(0, eq));
            out.push_back(arg.substr(eq + 1));
        } else {
            out.push_back(arg);
        }
    }
    return out;
}

// Every item of the command line, after every usage check.
std::vector<ParsedArgument> read_arguments(const std::vector<std::string>& args) {
    OptionParser parser(AGENT_OPTIONS, args, {.short_groups = true, .end_of_options = true});
    std::vector<ParsedArgument> items;
    while (auto item = parser.next()) items.push_back(std::move(*item));
    // Stray arguments count only once every option is known to be valid,
    // and repeated switches after that.
    for (const auto& item : items) {
        if (!item.option) throw OptionError(OptionError::Kind::positional, item.value);
    }
    std::set<const OptionSpec*> seen;
    for (const auto& item : items) {
        if (!item.option->takes_value && !seen.insert(item.option).second) {
            throw OptionError(OptionError::Kind::repeated, std::string(item.option->name),
                              item.option);
        }
    }
    return items;
}

}  // namespace

std::variant<AgentOptions, int> parse_command_line(const std::vector<std::string>& args,
                                                   std::ostream& out, std::ostream& err) {
    std::vector<ParsedArgument> items;
    try {
        items = read_arguments(split_assignments(args));
    } catch (const OptionError& e) {
        err << usage_line << "Quorvane: error: " << e.what() << "\n";
        return 2;
    }

    AgentOptions options;
    for (const auto& item : items) {
        const std::string_view name = item.option->name;
        if (name == "help") {
            print_help(out);
            return 0;
        }
        if (name == "version") {
            out << "quorvane " << quorvane_version << "\n";
            return 0;
        }
        if (name == "debug") {
            options.debug = true;
            continue;
        }
        if (name == "allow-other-users") {
            options.allow_other_users = true;
            continue;
        }
        if (name == "allow-origin") {
            // Repeatable: every one counts.
            if (!item.value.empty()) options.allowed_origins.push_back(item.value);
            continue;
        }
        // Repeated values: the last one counts; an empty value is none.
        auto& value = name == "host" ? options.host : options.port;
        value = item.value.empty() ? std::nullopt : std::optional<std::string>(item.value);
    }
    return options;
}

}  // namespace quorvane
