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

bool StopSignal::wait_for(std::chrono::milliseconds duration) const {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (!is_raised()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // The tick-rounded wait can end a little early; the loop covers the rest.
        WaitForSingleObject(as_handle(handle_), static_cast<DWORD>(left.count()) + 1);
    }
    return true;
}

}  // namespace quorvane
