/*
 * Turns a message into one newline-terminated record for standard error, prefixing or dropping it
 * according to one process-wide atomic flag.
 */
#include "log.hpp"

#include <atomic>
#include <cstdio>
#include <string>

namespace quorvane_gui {
namespace {

std::atomic<bool> debug_logging{false};

const char* level_name(LogLevel level) {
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
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "ERROR";
}

}  // namespace

void set_debug_logging(bool enabled) {
    debug_logging.store(enabled);
}

void log(LogLevel level, std::string_view message) {
    std::string record;
    if (debug_logging.load()) {
        record = std::string(level_name(level)) + ":quorvane_gui:";
    } else if (level < LogLevel::warning) {
        // Info (20) is below warning (30), so it ends here with nothing written.
        return;
    }
    record.append(message);
    record.push_back('\n');
    // One write per record keeps records whole if another thread logs too.
    std::fwrite(record.data(), 1, record.size(), stderr);
    std::fflush(stderr);
}

}  // namespace quorvane_gui
