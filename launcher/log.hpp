#pragma once

#include <string_view>

namespace quorvane_gui {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40 };

// Without debug logging the launcher is quiet: only warnings and errors reach
// standard error, as their bare text, because that is what a user who started
// it from a terminal wants to read. With it, every record is
// LEVEL:quorvane_gui:message.
void set_debug_logging(bool enabled);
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

}  // namespace quorvane_gui
