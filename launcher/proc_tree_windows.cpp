// Process tree on Windows: parent links come from a Toolhelp snapshot.

#include <windows.h>
// Needs the types from windows.h above.
#include <tlhelp32.h>

#include <chrono>
#include <map>
#include <vector>

#include "proc_tree.hpp"
#include "unique_handle_windows.hpp"

namespace quorvane_gui {
namespace {

using quorvane::UniqueHandle;

constexpr DWORD KILL_WAIT_MS = 5000;

ULONGLONG creation_time(DWORD pid) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!process || !GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return 0;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Kills `pids` and waits for all of them together, at most 5 s in total.
void kill_and_wait(const std::vector<int>& pids) {
    std::vector<UniqueHandle> killed;
    for (int pid : pids) {
        UniqueHandle process(
            OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
        if (process && TerminateProcess(process.get(), 1)) killed.push_back(std::move(process));
    }
    const auto deadline = GetTickCount64() + KILL_WAIT_MS;
    for (const UniqueHandle& process : killed) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) break;
        WaitForSingleObject(process.get(), static_cast<DWORD>(deadline - now));
    }
}

}  // namespace

std::vector<int> list_descendants(int pid) {
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return {};
    std::multimap<DWORD, DWORD> children;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok;
         ok = Process32NextW(snapshot.get(), &entry)) {
        children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
    }
    // Windows keeps a dead parent's id in its children and may give that id
    // to a new process; a real child was created after its parent.
    std::vector<int> result;
    std::vector<DWORD> frontier{static_cast<DWORD>(pid)};
    while (!frontier.empty()) {
        const DWORD parent = frontier.back();
        frontier.pop_back();
        const ULONGLONG parent_created = creation_time(parent);
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (it->second == parent || creation_time(it->second) < parent_created) continue;
            result.push_back(static_cast<int>(it->second));
            frontier.push_back(it->second);
        }
    }
    return result;
}

void kill_proc_tree(int pid, bool including_parent) noexcept {
    try {
        if (pid <= 0) return;
        kill_and_wait(list_descendants(pid));
        if (including_parent) kill_and_wait({pid});
    } catch (...) {
    }
}

}  // namespace quorvane_gui
