#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace quorvane {

struct AgentOptions {
    bool debug = false;
    std::optional<std::string> host;  // empty values count as not given
    std::optional<std::string> port;
    // Web origins allowed besides the machine's own pages.
    std::vector<std::string> allowed_origins;
    // Serve every local account, not only the one that started the agent.
    bool allow_other_users = false;
};

// Parses the agent's command line. Returns the options, or the exit status
// to end with (0 after --help or --version, 2 after a usage error, both already reported
// on `out` / `err`).
std::variant<AgentOptions, int> parse_command_line(const std::vector<std::string>& args,
                                                   std::ostream& out, std::ostream& err);

}  // namespace quorvane
