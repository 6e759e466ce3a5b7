/*
 * Turns a notice into one prefixed line for standard error and parses such a line back, so both
 * directions must change together.
 */
#include "agent_reports.hpp"

#include "logging.hpp"

namespace quorvane {

std::string notice_line(const Notice& notice) {
    std::string line(NOTICE_PREFIX);
    line += notice.topic;
    line += ':';
    // Only the text is flattened; the topic goes in unchanged.
    for (const char c : notice.text) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    return line;
}

std::optional<Notice> parse_notice_line(std::string_view line) {
    if (!line.starts_with(NOTICE_PREFIX)) return std::nullopt;
    line.remove_prefix(NOTICE_PREFIX.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The first colon ends the topic, so "board_access:a:b" yields the text "a:b"; an empty text
    // still parses.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    return Notice{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))};
}

void write_notice(std::string_view topic, std::string_view text) {
    write_stderr(notice_line({std::string(topic), std::string(text)}));
}

}  // namespace quorvane
