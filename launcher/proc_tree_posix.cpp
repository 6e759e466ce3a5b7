// Process tree on Linux: the parent links are read from /proc/<pid>/stat.

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "proc_tree.hpp"

namespace quorvane_gui {
namespace {

constexpr auto KILL_WAIT = std::chrono::seconds(5);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);

struct ProcStat {
    char state = '?';
    int ppid = 0;
};

std::optional<int> parse_int(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<ProcStat> read_stat(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    // The command name is in parentheses and may itself hold ") ", so the
    // fields after it are found from the last parenthesis.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) return std::nullopt;
    ProcStat stat;
    stat.state = line[close + 2];
    const std::size_t ppid_start = close + 4;
    const std::size_t ppid_end = line.find(' ', ppid_start);
    const auto ppid = parse_int(std::string_view(line).substr(ppid_start, ppid_end - ppid_start));
    if (!ppid) return std::nullopt;
    stat.ppid = *ppid;
    return stat;
}

// A zombie has ended; it only waits for its parent to collect it.
bool has_ended(int pid) {
    const auto stat = read_stat(pid);
    return !stat || stat->state == 'Z' || stat->state == 'X';
}

void wait_until_ended(const std::vector<int>& pids) {
    const auto deadline = std::chrono::steady_clock::now() + KILL_WAIT;
    for (int pid : pids) {
        while (!has_ended(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(POLL_INTERVAL);
        }
    }
}

}  // namespace

std::vector<int> list_descendants(int pid) {
    std::multimap<int, int> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto child = parse_int(entry.path().filename().string());
        if (!child) continue;
        if (const auto stat = read_stat(*child)) children.emplace(stat->ppid, *child);
    }
    std::vector<int> result;
    std::vector<int> frontier{pid};
    while (!frontier.empty()) {
        const int parent = frontier.back();
        frontier.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            result.push_back(it->second);
            frontier.push_back(it->second);
        }
    }
    return result;
}

void kill_proc_tree(int pid, bool including_parent) noexcept {
    try {
        if (pid <= 0) return;  // kill() would signal whole process groups
        std::vector<int> killed;
        for (int descendant : list_descendants(pid)) {
            if (::kill(descendant, SIGKILL) == 0) killed.push_back(descendant);
        }
        wait_until_ended(killed);
        if (including_parent && ::kill(pid, SIGKILL) == 0) wait_until_ended({pid});
    } catch (...) {
        // Reading /proc can fail in odd ways (allocation, races with exiting
        // processes); stopping the agent must not.
    }
}

}  // namespace quorvane_gui
