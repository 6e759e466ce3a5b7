// The handler of a termination signal does one thing a signal handler may
// do: it writes a byte to a pipe. The event loop watches the pipe's other
// end and runs the request at a safe point. (Tcl_AsyncMark would take a
// mutex inside the handler, which a second signal at the wrong moment turns
// into a deadlock.)

#include <fcntl.h>
#include <signal.h>
#include <tcl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "termination.hpp"

namespace quorvane_gui {

namespace {

int request_pipe[2] = {-1, -1};
std::function<void()> requested;

extern "C" void on_termination_signal(int) {
    const int saved = errno;
    const char byte = 1;
    // Full or closed: a request is already waiting, or none can be taken.
    [[maybe_unused]] const ssize_t written = ::write(request_pipe[1], &byte, 1);
    errno = saved;
}

void on_request_readable(ClientData, int) {
    char bytes[64];
    while (::read(request_pipe[0], bytes, sizeof bytes) > 0) {
    }
    if (requested) requested();
}

}  // namespace

void watch_termination_requests(std::function<void()> on_request) {
    requested = std::move(on_request);
    if (::pipe2(request_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    Tcl_CreateFileHandler(request_pipe[0], TCL_READABLE, on_request_readable, nullptr);
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

}  // namespace quorvane_gui
