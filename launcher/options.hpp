#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane_gui {

struct CommandLine {
    bool debug = false;
    bool help = false;
    bool version = false;
    // Start with the window iconified (as when started at login).
    bool minimized = false;
};

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Long options may be shortened to any unambiguous prefix. Parsing stops at a
// help or version request, so "-h --bogus" still prints help. Throws UsageError.
CommandLine parse_command_line(const std::vector<std::string>& args);

std::string usage_text();
std::string help_text();

}  // namespace quorvane_gui
