#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40 };

// The program's one log. A record is "LEVEL:logger:message" and a line feed
// (or the bare message, for a user reading a terminal) and goes to standard
// error in a single write, so records from different threads never mix.
// Every setting may change at any time from any thread.

// Names the logger in records; "quorvane" until changed. `name` must live as
// long as the program (a string literal).
void set_logger_name(const char* name);
void set_log_threshold(LogLevel level);
// Bare records carry the message alone, without level and logger.
void set_bare_log_records(bool bare);

bool log_enabled(LogLevel level);
// Control characters in `message` are escaped (\n, \t, \x1b, ...), line
// breaks included, so one record is one line whatever it quotes.
void log(LogLevel level, std::string_view message);

// A record of the program's own that runs over several lines: `first`, then
// each of `more` on an indented continuation line ("\n\t"). Each piece is
// escaped as above, so only the program itself makes continuation lines.
struct LogLines {
    std::string first;
    std::vector<std::string> more;
};
void log(LogLevel level, const LogLines& record);

// `text` escaped as a record's message is, for a report written without a
// record of its own (the agent's fatal report).
std::string escape_log_text(std::string_view text);

// `text` cut to its first `limit` bytes, with its full length, for debug
// records of large messages.
std::string log_excerpt(std::string_view text, std::size_t limit = 2048);

inline void log_debug(std::string_view m) {
    log(LogLevel::debug, m);
}
inline void log_info(std::string_view m) {
    log(LogLevel::info, m);
}
inline void log_warning(std::string_view m) {
    log(LogLevel::warning, m);
}
inline void log_error(std::string_view m) {
    log(LogLevel::error, m);
}
inline void log_error(const LogLines& m) {
    log(LogLevel::error, m);
}

// "DEBUG", "INFO", "WARNING" or "ERROR", as records name the level.
std::string_view log_level_name(LogLevel level);

// The latest records of info level and above that were written, kept in
// memory for the agent's status page. Bounded in count and in the length
// of each message, so a chatty or hostile peer cannot grow it.
struct LogRecord {
    std::chrono::system_clock::time_point time;
    LogLevel level = LogLevel::info;
    std::string message;  // escaped as in the written record, continuation lines included;
                          // its start and end within the limit below
};
inline constexpr std::size_t RECENT_LOG_CAPACITY = 50;
inline constexpr std::size_t RECENT_LOG_MESSAGE_LIMIT = 1024;
// Oldest first; any thread.
std::vector<LogRecord> recent_log_records();

// Writes raw text to standard error in one write (used for fatal reports).
// A program without standard error (a window program on Windows) drops it.
void write_stderr(std::string_view text);

}  // namespace quorvane
