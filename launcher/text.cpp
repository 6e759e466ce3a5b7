#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "agent_reports.hpp"
#include "text_lines.hpp"
#include "utf8.hpp"

namespace quorvane_gui {
namespace {

using quorvane::split_lines;

constexpr std::string_view WHITESPACE = " \t\n\r\f\v";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";
constexpr std::string_view AGENT = "Quorvane Agent";
// How far into a cut word the start of a shortened text may move.
constexpr std::size_t WORD_SEARCH = 16;

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(WHITESPACE);
    return text.substr(first, last - first + 1);
}

bool is_utf8_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::optional<std::string> error_line(std::string_view text) {
    const auto lines = split_lines(text);
    for (std::size_t i = lines.size(); i-- > 1;) {
        if (trim(lines[i]) != quorvane::FATAL_CLOSING_LINE) continue;
        const std::string_view line = trim(lines[i - 1]);
        if (line.empty()) return std::nullopt;
        return std::string(line);
    }
    return std::nullopt;
}

std::string describe_exit(const AgentExit& exit) {
    if (exit.kind == AgentExit::Kind::killed) {
        std::string text =
            std::string(AGENT) + " was killed by signal " + std::to_string(exit.code);
        if (!exit.signal_name.empty()) text += " (" + exit.signal_name + ")";
        return text;
    }
    // Windows reports a crash as an NTSTATUS code, which is known by its hex form.
    if (exit.code > 0xFFFF) {
        std::ostringstream hex;
        hex << "0x" << std::hex << std::uppercase << exit.code;
        return std::string(AGENT) + " exited with status " + hex.str();
    }
    return std::string(AGENT) + " exited with status " + std::to_string(exit.code);
}

std::string port_taken_text(PortHolder holder, int port, const std::string& owner) {
    const std::string number = std::to_string(port);
    if (holder == PortHolder::other_user) {
        return "Port " + number + " is held by a program of another user (" + owner +
               "). This window starts the agent once the port is free.";
    }
    if (holder == PortHolder::agent) {
        return "Another " + std::string(AGENT) + " is already running on port " + number +
               ". This window starts its own once that one ends.";
    }
    return "Port " + number +
           " is in use by another program. This window starts the agent once the port is free.";
}

std::optional<std::string> agent_end_text(const std::optional<std::string>& error_output,
                                          const std::optional<AgentExit>& exit) {
    if (error_output) {
        if (auto line = error_line(*error_output)) return line;
    }
    if (exit) return describe_exit(*exit);
    return std::nullopt;
}

EndJudgement judge_end(const std::optional<std::string>& error_output,
                       const std::optional<AgentExit>& exit) {
    // Windows reports a crash as an NTSTATUS code, never a status of ours.
    if (exit && (exit->kind == AgentExit::Kind::killed || exit->code > 0xFFFF)) {
        return {describe_exit(*exit), true};
    }
    // Without its output (something it started still holds the pipes) it
    // may well have said why: starting it again could only repeat that.
    if (!error_output) return {exit ? describe_exit(*exit) : "", false};
    if (auto line = error_line(*error_output)) return {std::move(*line), false};
    if (!exit) return {"", false};
    if (exit->code == 0) return {std::string(AGENT) + " was ended by another program", true};
    return {describe_exit(*exit), true};
}

double window_scale(double pixels_per_point) {
    const double factor = pixels_per_point * 72.0 / 96.0;
    return std::max(1.0, std::round(factor * 4.0) / 4.0);
}

std::string keep_end_that_fits(const std::string& text,
                               const std::function<bool(const std::string&)>& fits) {
    if (fits(text)) return text;
    // Where each character starts; a tail begins at one of them.
    std::vector<std::size_t> starts;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (!is_utf8_continuation(text[i])) starts.push_back(i);
    }
    const auto tail = [&](std::size_t k) { return std::string(ELLIPSIS) + text.substr(starts[k]); };
    // The first start whose tail fits; the shortest tail when none does.
    std::size_t low = 0;
    std::size_t high = starts.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (fits(tail(mid))) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    if (starts.empty()) return text;
    std::size_t start = starts[std::min(low, starts.size() - 1)];
    // A word cut in two is hard to read: begin with the next one when it
    // is near (a shorter tail fits as well).
    if (text[start - 1] != ' ') {
        const std::size_t space = text.find(' ', start);
        if (space != std::string::npos && space - start < WORD_SEARCH && space + 1 < text.size()) {
            start = space + 1;
        }
    }
    return std::string(ELLIPSIS) + text.substr(start);
}

std::string to_valid_utf8(std::string_view bytes) {
    const std::string valid = quorvane::sanitize_utf8(bytes);
    std::string out;
    out.reserve(valid.size());
    for (const char c : valid) {
        if (c == '\0') {
            out.append(REPLACEMENT);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace quorvane_gui
