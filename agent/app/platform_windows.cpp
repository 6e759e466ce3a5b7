#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Needs the types from windows.h.
#include <tlhelp32.h>

#include <boost/asio/windows/object_handle.hpp>
#include <charconv>
#include <cstdint>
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
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(variable.c_str(), value.data(), size));
    // What we start has no use for it.
    SetEnvironmentVariableW(variable.c_str(), nullptr);
    // The launcher's event, inherited: its handle's value. Never a name,
    // which another program could have given an event of its own first.
    std::uintptr_t number = 0;
    const std::string text = narrow(value);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    DWORD flags = 0;
    const auto handle = reinterpret_cast<HANDLE>(number);
    if (error != std::errc() || end != text.data() + text.size() || number == 0 ||
        !GetHandleInformation(handle, &flags) || WaitForSingleObject(handle, 0) == WAIT_FAILED) {
        log_warning("Cannot watch the stop event " + text + ": it is no handle this agent holds");
        return;
    }
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    watch_ = std::make_unique<Watch>(io, handle);
    watch_->event.async_wait([on_stop = std::move(on_stop)](const boost::system::error_code& ec) {
        if (!ec) on_stop();
    });
}

StopRequestWatch::~StopRequestWatch() = default;

}  // namespace quorvane
