#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Needs the types from windows.h.
#include <tlhelp32.h>

#include <array>
#include <string>

#include "platform.hpp"

namespace quorvane {

namespace {

std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

int active_thread_count() {
    // The snapshot lists every thread on the system; only ours count.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 1;
    const DWORD self = GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    CloseHandle(snapshot);
    return count > 0 ? count : 1;
}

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
