#pragma once

// Windows passes a child one command line, which its C runtime splits into
// arguments again. Plain string work, so it is built and tested everywhere.

#include <string>
#include <vector>

namespace quorvane {

// The command line (UTF-8) that splits back into exactly `argv`: arguments
// with blanks or quotes, and empty ones, are quoted, and backslashes are
// doubled only where they precede a quote.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace quorvane
