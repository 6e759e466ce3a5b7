/*
 * Builds each record that reaches the threshold as one string and hands it whole to write_stderr;
 * the threshold is atomic, so it can change while other threads log.
 */
#include "logging.hpp"

#include <atomic>
#include <string>

namespace quorvane {

namespace {

std::atomic<LogLevel> threshold{LogLevel::info};

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "DEBUG";
        case LogLevel::info:
            return "INFO";
        case LogLevel::warning:
            return "WARNING";
        case LogLevel::error:
            return "ERROR";
    }
    // Reached only by a value that is no enumerator, such as a cast integer.
    return "ERROR";
}

}  // namespace

void set_log_threshold(LogLevel level) {
    threshold.store(level);
}

bool log_enabled(LogLevel level) {
    return static_cast<int>(level) >= static_cast<int>(threshold.load());
}

void log(LogLevel level, std::string_view message) {
    if (!log_enabled(level)) return;
    std::string record;
    // The fixed text takes at most 18 characters (WARNING, ":quorvane:" and the newline), so
    // appending needs no second allocation.
    record.reserve(message.size() + 24);
    record += level_name(level);
    record += ":quorvane:";
    record += message;
    record += '\n';
    write_stderr(record);
}

}  // namespace quorvane
