#include "logging.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "utf8.hpp"

namespace quorvane {

namespace {

std::atomic<const char*> logger_name{"quorvane"};
std::atomic<LogLevel> threshold{LogLevel::info};
std::atomic<bool> bare_records{false};

}  // namespace

std::string_view log_level_name(LogLevel level) {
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

namespace {

// Text from outside (port names, board lines, avrdude's output, headers)
// must not be able to start a line that reads as a record of its own, nor
// make a reader's terminal or editor do so: C0 and C1 controls, DEL and the
// Unicode line and paragraph separators are escaped, and so is every byte of
// invalid UTF-8, so a record is always one line of valid UTF-8. Line feeds
// are no exception, not even before a tab: continuation lines are made
// only by log(LogLines), between pieces each escaped here, so nothing
// quoted can start a line of its own that a reader (the launcher, the status
// page) would take for the agent's.
void append_escaped(std::string& record, std::string_view message) {
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    const auto escape_byte = [&](unsigned char u) {
        record += "\\x";
        record += HEX_DIGITS[u >> 4];
        record += HEX_DIGITS[u & 0xF];
    };
    std::size_t i = 0;
    while (i < message.size()) {
        const auto u = static_cast<unsigned char>(message[i]);
        if (u >= 0x20 && u < 0x7F) {
            record += message[i++];
        } else if (u == '\n') {
            record += "\\n";
            ++i;
        } else if (u == '\r') {
            record += "\\r";
            ++i;
        } else if (u == '\t') {
            record += "\\t";
            ++i;
        } else if (u < 0x80) {
            escape_byte(u);
            ++i;
        } else {
            const std::size_t start = i;
            const char32_t code_point = next_code_point(message, i);
            const std::string_view bytes = message.substr(start, i - start);
            if (code_point == 0xFFFD && bytes != "\xEF\xBF\xBD") {
                for (const char byte : bytes) escape_byte(static_cast<unsigned char>(byte));
            } else if (code_point < 0xA0 || code_point == 0x2028 || code_point == 0x2029) {
                record += "\\u";
                for (const int shift : {12, 8, 4, 0})
                    record += HEX_DIGITS[(code_point >> shift) & 0xF];
            } else {
                record += bytes;
            }
        }
    }
}

// Records kept for recent_log_records(). Never destroyed, so a thread that
// logs while the program exits finds it still there.
struct RecentRecords {
    std::mutex mutex;
    std::deque<LogRecord> records;  // (locked) oldest first
};

RecentRecords& recent_records() {
    static auto* recent = new RecentRecords;
    return *recent;
}

// A long record keeps its start, which says what it is about, and mostly
// its end: a tool's output (avrdude's) gives its cause last.
std::string start_and_end(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    const std::string start = log_excerpt(text, limit / 4);
    std::size_t from = text.size() - (limit - limit / 4);
    // Not in the middle of a UTF-8 sequence.
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    return start + " ... " + std::string(text.substr(from));
}

void remember(LogLevel level, std::string_view escaped) {
    LogRecord record{std::chrono::system_clock::now(), level,
                     start_and_end(escaped, RECENT_LOG_MESSAGE_LIMIT)};
    auto& recent = recent_records();
    std::lock_guard lock(recent.mutex);
    if (recent.records.size() == RECENT_LOG_CAPACITY) recent.records.pop_front();
    recent.records.push_back(std::move(record));
}

}  // namespace

std::string log_excerpt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit;
    // Not in the middle of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) +
           " bytes in all)";
}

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

namespace {

void write_record(LogLevel level, const std::string_view first,
                  const std::vector<std::string>& more) {
    std::string record;
    record.reserve(first.size() + 32);
    if (!bare_records.load()) {
        record += log_level_name(level);
        record += ':';
        record += logger_name.load();
        record += ':';
    }
    const std::size_t message_start = record.size();
    append_escaped(record, first);
    for (const std::string& line : more) {
        record += "\n\t";
        append_escaped(record, line);
    }
    record += '\n';
    write_stderr(record);
    if (static_cast<int>(level) >= static_cast<int>(LogLevel::info)) {
        remember(level,
                 std::string_view(record).substr(message_start, record.size() - message_start - 1));
    }
}

}  // namespace

void log(LogLevel level, std::string_view message) {
    if (!log_enabled(level)) return;
    write_record(level, message, {});
}

void log(LogLevel level, const LogLines& record) {
    if (!log_enabled(level)) return;
    write_record(level, record.first, record.more);
}

std::string escape_log_text(std::string_view text) {
    std::string escaped;
    append_escaped(escaped, text);
    return escaped;
}

std::vector<LogRecord> recent_log_records() {
    auto& recent = recent_records();
    std::lock_guard lock(recent.mutex);
    return {recent.records.begin(), recent.records.end()};
}

}  // namespace quorvane
