#include "logging.hpp"

#include <atomic>
#include <string>

namespace quorvane {

namespace {

std::atomic<const char*> logger_name{"quorvane"};
std::atomic<LogLevel> threshold{LogLevel::info};
std::atomic<bool> bare_records{false};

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
    return "ERROR";
}

}  // namespace

void set_logger_name(const char* name) {
    logger_name.store(name);
}

void set_log_threshold(LogLevel level) {
    threshold.store(level);
}

void set_bare_log_records(bool bare) {
    bare_records.store(bare);
}

bool log_enabled(LogLevel level) {
    return static_cast<int>(level) >= static_cast<int>(threshold.load());
}

void log(LogLevel level, std::string_view message) {
    if (!log_enabled(level)) return;
    std::string record;
    record.reserve(message.size() + 32);
    if (!bare_records.load()) {
        record += level_name(level);
        record += ':';
        record += logger_name.load();
        record += ':';
    }
    record += message;
    record += '\n';
    write_stderr(record);
}

}  // namespace quorvane
