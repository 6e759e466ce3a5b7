#include "log_file.hpp"

#include <deque>
#include <fstream>
#include <system_error>

#include "log_file_platform.hpp"
#include "text.hpp"

namespace quorvane_gui {

namespace fs = std::filesystem;

namespace {

// A line longer than this (a flood of output) is cut: the file stays bounded.
constexpr std::size_t MAX_LINE_BYTES = 8 * 1024;

// "2027-01-02 16:40:01", the local time now.
std::string local_time_text() {
    const std::tm local = local_time(std::time(nullptr));
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

fs::path old_file(const fs::path& path, int n) {
    fs::path old = path;
    old += "." + std::to_string(n);
    return old;
}

void read_lines(const fs::path& path, std::deque<std::string>& lines, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        if (lines.size() > count) lines.pop_front();
    }
}

}  // namespace

LogFile::LogFile(fs::path path, std::uintmax_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

void LogFile::add_output(std::string_view data) {
    std::lock_guard lock(mutex_);
    for (const char c : data) {
        if (c != '\n') {
            if (partial_.size() < MAX_LINE_BYTES) partial_ += c;
            continue;
        }
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        write_line(partial_);
        partial_.clear();
    }
}

void LogFile::add_record(std::string_view level, std::string_view message) {
    std::lock_guard lock(mutex_);
    write_line(std::string(level) + ":quorvane_gui:" + std::string(message));
}

void LogFile::write_line(std::string_view line) {
    std::error_code ec;
    if (!size_known_) {
        fs::create_directories(path_.parent_path(), ec);
        const auto size = fs::file_size(path_, ec);
        size_ = ec ? 0 : size;
        size_known_ = true;
    }
    if (size_ >= max_bytes_) rotate();
    const std::string text = local_time_text() + " " + to_valid_utf8(line) + "\n";
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    if (!out.write(text.data(), static_cast<std::streamsize>(text.size()))) return;
    size_ += text.size();
}

void LogFile::rotate() {
    std::error_code ec;
    fs::remove(old_file(path_, KEPT_OLD_FILES), ec);
    for (int n = KEPT_OLD_FILES - 1; n >= 1; --n) {
        fs::rename(old_file(path_, n), old_file(path_, n + 1), ec);
    }
    fs::rename(path_, old_file(path_, 1), ec);
    size_ = 0;
}

std::vector<std::string> LogFile::last_lines(std::size_t count) const {
    std::lock_guard lock(mutex_);
    std::deque<std::string> lines;
    read_lines(path_, lines, count);
    if (lines.size() < count) {
        std::deque<std::string> older;
        read_lines(old_file(path_, 1), older, count - lines.size());
        lines.insert(lines.begin(), older.begin(), older.end());
    }
    return {lines.begin(), lines.end()};
}

}  // namespace quorvane_gui
