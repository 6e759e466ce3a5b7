#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace quorvane {

// The lines of `text`, ended by LF, CR or CR LF. The rule at the ends: a line
// break at the very end starts no empty line, and empty text is one empty
// line (so "a\n" and "a" are both {"a"}, "" is {""} and "\n" is {""}).
inline std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    do {
        const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    } while (start < text.size());
    return lines;
}

}  // namespace quorvane
