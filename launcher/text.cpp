#include "text.hpp"

#include <vector>

#include "utf8.hpp"

namespace quorvane_gui {
namespace {

constexpr std::string_view WHITESPACE = " \t\n\r\f\v";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

std::optional<std::string> second_to_last_line(std::string_view text) {
    const std::size_t first = text.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t last = text.find_last_not_of(WHITESPACE);
    const std::vector<std::string_view> lines = split_lines(text.substr(first, last - first + 1));
    if (lines.size() < 2) return std::nullopt;
    return std::string(lines[lines.size() - 2]);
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
