#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Needs the types from windows.h.
#include <tlhelp32.h>

#include <array>
#include <string>

#include "executable_path.hpp"
#include "platform.hpp"
#include "unique_handle_windows.hpp"

namespace quorvane {

int active_thread_count() {
    // The snapshot lists every thread on the system; only ours count.
    const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return 1;
    const DWORD self = GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot.get(), &entry); more;
         more = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    return count > 0 ? count : 1;
}

// Windows has no such signal: a broken connection is only an error code.
void ignore_broken_pipe_signal() {}

void add_hangup(boost::asio::signal_set&) {}

std::filesystem::path find_bundle_dir() {
    const auto exe = executable_path();
    std::error_code ec;
    if (exe.empty()) return std::filesystem::current_path(ec);
    const auto dir = exe.parent_path();
    // Installers on Windows often keep the data beside the executable rather
    // than in a share directory next to bin.
    const std::array candidates = {
        (dir.parent_path() / "share" / "quorvane").lexically_normal(),
        dir / "share" / "quorvane",
        dir,
    };
    for (const auto& candidate : candidates) {
        if (std::filesystem::is_directory(candidate / "firmware", ec)) return candidate;
    }
    return candidates.front();
}

}  // namespace quorvane
