#include "report.hpp"

namespace quorvane_gui {

std::string problem_report(const ReportFacts& facts) {
    std::string text = "Quorvane problem report\n";
    text += "Version: " + facts.version + "\n";
    text += "Agent: " + facts.agent + "\n";
    text += "System: " + facts.system + "\n";
    text += "Status: " + facts.status + "\n";
    if (!facts.error.empty()) text += "Reason: " + facts.error + "\n";
    for (const auto& notice : facts.notices) text += "Notice: " + notice + "\n";
    if (facts.log_file.empty()) {
        text += "Log file: none\n";
        return text;
    }
    text += "Log file: " + facts.log_file + "\n";
    text += "Last log records:\n";
    for (const auto& line : facts.log_lines) text += "  " + line + "\n";
    return text;
}

}  // namespace quorvane_gui
