#include "options.hpp"

#include <boost/program_options.hpp>

namespace quorvane {

namespace po = boost::program_options;

namespace {

constexpr const char* usage_line = "usage: Quorvane [-h]\n";

void print_help(std::ostream& out) {
    out << usage_line << "\nQuorvane Agent\n\noptions:\n"
        << "  -h, --help  show this help message and exit\n";
}

std::optional<std::string> non_empty(const po::variables_map& vm, const char* name) {
    if (!vm.count(name)) return std::nullopt;
    // Repeated options: the last one counts.
    auto value = vm[name].as<std::vector<std::string>>().back();
    if (value.empty()) return std::nullopt;
    return value;
}

// "--opt=value" becomes "--opt" "value", so that "--port=" is an empty
// value like "--port ''" rather than a syntax error.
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

}  // namespace

std::variant<AgentOptions, int> parse_command_line(const std::vector<std::string>& args,
                                                   std::ostream& out, std::ostream& err) {
    // --debug, --host and --port are for the launcher and for developers;
    // help shows only -h.
    po::options_description all;
    all.add_options()("help,h", "")("debug", "")("host", po::value<std::vector<std::string>>())(
        "port", po::value<std::vector<std::string>>());

    po::variables_map vm;
    try {
        const int style =
            po::command_line_style::default_style | po::command_line_style::allow_guessing;
        // No positional arguments: an empty description makes any a usage error.
        const po::positional_options_description none;
        po::store(po::command_line_parser(split_assignments(args))
                      .options(all)
                      .positional(none)
                      .style(style)
                      .run(),
                  vm);
        po::notify(vm);
    } catch (const po::error& e) {
        err << usage_line << "Quorvane: error: " << e.what() << "\n";
        return 2;
    }

    if (vm.count("help")) {
        print_help(out);
        return 0;
    }
    AgentOptions options;
    options.debug = vm.count("debug") > 0;
    options.host = non_empty(vm, "host");
    options.port = non_empty(vm, "port");
    return options;
}

}  // namespace quorvane
