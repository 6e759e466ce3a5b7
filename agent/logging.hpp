#pragma once

#include <string_view>

namespace quorvane {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40 };

// Records go to standard error as LEVEL:quorvane:message, each in a single
// write so records from the request thread and the board reader never mix.
void set_log_threshold(LogLevel level);
bool log_enabled(LogLevel level);
void log(LogLevel level, std::string_view message);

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

// Writes raw text to standard error in one write (used for the fatal report).
void write_stderr(std::string_view text);

}  // namespace quorvane
