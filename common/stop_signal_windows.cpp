#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <system_error>

#include "stop_signal.hpp"

namespace quorvane {

namespace {

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

// Manual reset, so that every waiter sees the flag until lower() clears it,
// as the POSIX descriptor stays readable.
StopSignal::StopSignal()
    : handle_(reinterpret_cast<std::intptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
    if (handle_ == 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateEvent");
    }
}

StopSignal::~StopSignal() {
    CloseHandle(as_handle(handle_));
}

void StopSignal::raise() {
    if (raised_.exchange(true)) return;
    SetEvent(as_handle(handle_));
}

void StopSignal::lower() {
    if (!raised_.exchange(false)) return;
    ResetEvent(as_handle(handle_));
}

void StopSignal::wait_on_handle(std::chrono::milliseconds limit) const {
    // Tick-rounded, so it can end a little early.
    WaitForSingleObject(as_handle(handle_), static_cast<DWORD>(limit.count()) + 1);
}

}  // namespace quorvane
