#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane_gui {

// The agent reports a fatal error as the second-to-last line of its error
// output (the last one only says that it ended). Surrounding white space is
// trimmed first; fewer than two lines yield nothing.
std::optional<std::string> second_to_last_line(std::string_view text);

// Child output and system error texts are arbitrary bytes; Tk expects UTF-8.
// Ill-formed sequences become U+FFFD as everywhere else (one for each maximal
// ill-formed subsequence), and so do NUL bytes, which Tk's widgets take as the
// end of their text, so that nothing the agent prints can upset the window.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace quorvane_gui
