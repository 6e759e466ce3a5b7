#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_gui {

// The agent's log on disk, for a teacher to send after the fact: the
// agent's records as it writes them to its error output, and the
// launcher's own about the agent's life, each line behind its local time.
// Bounded: once the file reaches `max_bytes` it becomes agent.log.1 (the
// one before that agent.log.2, the oldest goes), so at most three files of
// about that size are kept.
//
// Threads: any; one mutex guards the file, so the agent's output thread and
// the window's thread write whole lines each. A file that cannot be written
// is given up quietly: the log must never stop the agent.
class LogFile {
  public:
    static constexpr std::uintmax_t DEFAULT_MAX_BYTES = 1024 * 1024;
    static constexpr int KEPT_OLD_FILES = 2;

    explicit LogFile(std::filesystem::path path, std::uintmax_t max_bytes = DEFAULT_MAX_BYTES);

    const std::filesystem::path& path() const { return path_; }

    // Output of the agent, in pieces as it arrives; written line by line.
    void add_output(std::string_view data);
    // A record of the launcher's own ("ERROR", "message").
    void add_record(std::string_view level, std::string_view message);
    // The last `count` lines written, oldest first (from the file, and the
    // one before it when the file is young).
    std::vector<std::string> last_lines(std::size_t count) const;

  private:
    void write_line(std::string_view line);
    void rotate();

    const std::filesystem::path path_;
    const std::uintmax_t max_bytes_;
    mutable std::mutex mutex_;
    std::string partial_;
    std::uintmax_t size_ = 0;
    bool size_known_ = false;
};

// "agent.log" in the user's state directory for logs:
// $XDG_STATE_HOME/quorvane (or ~/.local/state/quorvane),
// %LOCALAPPDATA%\Quorvane\logs. Empty when the system names none.
std::filesystem::path default_log_file();

}  // namespace quorvane_gui
