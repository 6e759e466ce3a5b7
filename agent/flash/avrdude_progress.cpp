/*
 * Follows avrdude's progress bars through output that may be cut at any point. Between calls
 * feed() remembers whether it is inside a bar: outside, it collects the current line until a
 * header ends it; inside, it counts marks until the bar closes.
 */
#include "avrdude_progress.hpp"

#include <algorithm>

namespace quorvane {

namespace {

// Longer than the 10 characters of either header, so trimming the front of a line cannot cut into
// a header being received.
constexpr std::size_t MAX_LINE = 64;

struct Header {
    std::string_view text;
    std::string_view phase;
};
constexpr Header HEADERS[] = {{"Reading | ", "reading"}, {"Writing | ", "writing"}};

}  // namespace

std::optional<FlashProgress> AvrdudeProgress::feed(std::string_view chunk) {
    const FlashProgress before = progress_;
    for (const char c : chunk) {
        if (in_bar_) {
            if (c == '#') {
                progress_.percent = std::min(progress_.percent + 2, 100);
            } else if (c == '|') {
                progress_.percent = 100;
                in_bar_ = false;
            } else if (c != ' ') {
                in_bar_ = false;  // not a bar after all
            }
            continue;
        }
        if (c == '\n' || c == '\r') {
            line_.clear();
            continue;
        }
        line_.push_back(c);
        if (line_.size() > MAX_LINE) line_.erase(0, line_.size() - MAX_LINE);
        for (const Header& header : HEADERS) {
            if (std::string_view(line_).ends_with(header.text)) {
                in_bar_ = true;
                line_.clear();
                progress_ = {std::string(header.phase), 0};
            }
        }
    }
    // Only the state at the end of the chunk is compared, so several steps in one chunk give one
    // report.
    if (progress_ == before) return std::nullopt;
    return progress_;
}

}  // namespace quorvane
