#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Needs the types from windows.h.
#include <tlhelp32.h>

#include <string>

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

}  // namespace quorvane
