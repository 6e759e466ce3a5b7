// Windows calls a console control handler on a thread of its own, not in a
// signal handler: Tcl_AsyncMark may be called there, and Tcl then runs the
// request at a safe point of the event loop.

#include <windows.h>

#include <tcl.h>

#include <utility>

#include "termination.hpp"

namespace quorvane_gui {

namespace {

Tcl_AsyncHandler request_async = nullptr;
std::function<void()> requested;

void on_request_idle(ClientData) {
    if (requested) requested();
}

int on_request_async(ClientData, Tcl_Interp*, int code) {
    Tcl_DoWhenIdle(on_request_idle, nullptr);
    return code;
}

BOOL WINAPI on_console_event(DWORD) {
    if (request_async) Tcl_AsyncMark(request_async);
    return TRUE;
}

}  // namespace

void watch_termination_requests(std::function<void()> on_request) {
    requested = std::move(on_request);
    request_async = Tcl_AsyncCreate(on_request_async, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace quorvane_gui
