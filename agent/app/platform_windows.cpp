#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Needs the types from windows.h.
#include <tlhelp32.h>

#include <boost/asio/windows/object_handle.hpp>
#include <string>

#include "child_process.hpp"
#include "logging.hpp"
#include "platform.hpp"
#include "text_windows.hpp"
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

struct StopRequestWatch::Watch {
    Watch(boost::asio::io_context& io, HANDLE handle) : event(io, handle) {}
    boost::asio::windows::object_handle event;
};

StopRequestWatch::StopRequestWatch(boost::asio::io_context& io, std::function<void()> on_stop) {
    const std::wstring variable = widen(STOP_EVENT_VARIABLE);
    const DWORD size = GetEnvironmentVariableW(variable.c_str(), nullptr, 0);
    if (size == 0) return;  // started by hand
    std::wstring name(size, L'\0');
    name.resize(GetEnvironmentVariableW(variable.c_str(), name.data(), size));
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    if (!event) {
        log_warning("Cannot watch the stop event " + narrow(name) + ": " +
                    system_message(GetLastError()));
        return;
    }
    watch_ = std::make_unique<Watch>(io, event);
    watch_->event.async_wait([on_stop = std::move(on_stop)](const boost::system::error_code& ec) {
        if (!ec) on_stop();
    });
}

StopRequestWatch::~StopRequestWatch() = default;

}  // namespace quorvane
