#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "agent_process.hpp"
#include "flash_support.hpp"
#include "pty_board.hpp"
#include "wire_texts.hpp"

namespace quorvane::testing {

std::string check_request(const std::string& port);
std::string flash_request();

// Open descriptors and resident memory of a running process.
std::size_t open_fd_count(pid_t pid);
// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
std::size_t status_kib(pid_t pid, const std::string& field);

// Runs the connection check on `board` from `client` and answers the
// version request as a tm1638 board; true when the agent reports "flashed".
bool attach_board(WsClient& client, PtyBoard& board);

// The agent (with --debug) whose avrdude is the fake one, set to hang and
// to start a child that hangs too; both write their pids to `record`/pids.
AgentProcess agent_with_hanging_avrdude(const std::filesystem::path& record);
// Waits for the pids the hanging fake avrdude and its child write to
// `record`/pids; nothing when they do not appear.
std::optional<std::pair<pid_t, pid_t>> hanging_avrdude_pids(const std::filesystem::path& record);
// A new empty directory under /tmp named after `prefix`.
std::filesystem::path make_temp_dir(const std::string& prefix);

// A directory holding an "avrdude" that marks "started", takes `seconds`,
// marks "finished" and succeeds; removed with the object.
class SlowAvrdude {
  public:
    explicit SlowAvrdude(double seconds);
    ~SlowAvrdude();
    SlowAvrdude(const SlowAvrdude&) = delete;
    SlowAvrdude& operator=(const SlowAvrdude&) = delete;

    std::string dir() const { return dir_.string(); }
    bool started() const { return std::filesystem::exists(dir_ / "started"); }
    bool finished() const { return std::filesystem::exists(dir_ / "finished"); }

  private:
    std::filesystem::path dir_;
};

}  // namespace quorvane::testing
