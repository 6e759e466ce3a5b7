#pragma once

#include <string>
#include <vector>

namespace quorvane_gui {

// What a problem report says, gathered by the window.
struct ReportFacts {
    std::string version;
    std::string agent;
    std::string system;
    std::string status;
    std::string error;  // why the agent ended, or a note; may be empty
    std::vector<std::string> notices;
    std::string log_file;  // empty when there is none
    std::vector<std::string> log_lines;
};

// The text "Copy report" puts on the clipboard: plain lines a teacher can
// paste into a mail or a form, the newest log records last.
std::string problem_report(const ReportFacts& facts);

}  // namespace quorvane_gui
