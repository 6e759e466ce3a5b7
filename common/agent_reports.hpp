#pragma once

// What the agent tells the launcher that starts it, besides the words it
// writes for people: the launcher decides by these, never by wording, which
// changes with the system and its language.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The agent could not listen because its address is taken (EADDRINUSE,
// WSAEADDRINUSE). Any other fatal error ends it with status 1.
inline constexpr int EXIT_STATUS_ADDRESS_IN_USE = 4;

// The agent ends on a fatal error with two lines of its own: "<Kind>: <what
// went wrong>", then this one. Log records quote outside text escaped, on
// one line, so only the agent writes a line that reads exactly so.
inline constexpr std::string_view FATAL_CLOSING_LINE =
    "Quorvane Agent ended on an unhandled error.";

// The Server header of every HTTP answer the agent gives, refusals included.
inline constexpr std::string_view AGENT_SERVER_NAME = "Quorvane Agent";

// A problem that needs the user, while the agent runs, is a line of its own
// on standard error: "NOTICE:quorvane:<topic>:<text>". The text says in plain
// words what is wrong and what to do; the same topic with an empty text says
// that the problem no longer applies. Topics are fixed words.
inline constexpr std::string_view NOTICE_PREFIX = "NOTICE:quorvane:";
inline constexpr std::string_view NOTICE_BOARD_ACCESS = "board_access";
inline constexpr std::string_view NOTICE_REFUSED_ORIGIN = "refused_origin";

struct Notice {
    std::string topic;
    std::string text;  // empty: cleared
};

// The line for `notice`, line feed included. Line breaks in the text become
// blanks, so a notice is always one line.
std::string notice_line(const Notice& notice);
// The notice a line of the agent's error output holds, if any.
std::optional<Notice> parse_notice_line(std::string_view line);

// Writes a notice line (see write_stderr).
void write_notice(std::string_view topic, std::string_view text);

}  // namespace quorvane
