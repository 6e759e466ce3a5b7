// Tcl 8.6's threaded Unix notifier hands every wait to a thread of its own,
// which select()s on the window's X connection and the event loop's thread
// sleeps on a condition variable: each wait of the event loop then wakes
// that thread twice (once to add the waiter, once to take it off), so an idle
// window cost three wake-ups per timer tick instead of one. This notifier
// waits on the event loop's own thread with poll(), and only as long as the
// next timer allows.
//
// Threads: one notifier per thread that runs Tcl (here only the main thread);
// alerts may come from any thread or from a signal handler, and only write a
// byte to the notifier's pipe.

#include <fcntl.h>
#include <poll.h>
#include <tcl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <vector>

#include "notifier.hpp"

namespace quorvane_gui {
namespace {

struct FileHandler {
    int mask = 0;        // TCL_READABLE, TCL_WRITABLE, TCL_EXCEPTION wanted
    int ready_mask = 0;  // found by the last wait and not yet handled
    Tcl_FileProc* proc = nullptr;
    ClientData client_data = nullptr;
};

struct Notifier {
    int wake_read = -1;
    int wake_write = -1;
    std::map<int, FileHandler> handlers;
};

// The notifier of the thread that runs Tcl; Tcl passes it back only to the
// calls that may come from elsewhere (alert, finalize).
thread_local Notifier* current = nullptr;

struct FileEvent {
    Tcl_Event header;  // first, as Tcl requires
    int fd;
};

int on_file_event(Tcl_Event* event, int flags) {
    if (!(flags & TCL_FILE_EVENTS)) return 0;  // not now: keep it queued
    const int fd = reinterpret_cast<FileEvent*>(event)->fd;
    if (!current) return 1;
    const auto found = current->handlers.find(fd);
    if (found == current->handlers.end()) return 1;  // deleted meanwhile
    FileHandler& handler = found->second;
    const int mask = handler.ready_mask & handler.mask;
    handler.ready_mask = 0;
    // The handler may delete itself or others: nothing of it is used after.
    if (mask != 0) handler.proc(handler.client_data, mask);
    return 1;
}

ClientData init_notifier() {
    auto* notifier = new Notifier;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        notifier->wake_read = fds[0];
        notifier->wake_write = fds[1];
    }
    current = notifier;
    return notifier;
}

void finalize_notifier(ClientData data) {
    auto* notifier = static_cast<Notifier*>(data);
    if (!notifier) return;
    if (notifier->wake_read >= 0) ::close(notifier->wake_read);
    if (notifier->wake_write >= 0) ::close(notifier->wake_write);
    if (current == notifier) current = nullptr;
    delete notifier;
}

// Async-signal-safe: one write to a non-blocking pipe. A full pipe already
// holds a wake-up.
void alert_notifier(ClientData data) {
    const auto* notifier = static_cast<const Notifier*>(data);
    if (!notifier || notifier->wake_write < 0) return;
    const char byte = 1;
    const int saved = errno;
    while (::write(notifier->wake_write, &byte, 1) < 0 && errno == EINTR) {
    }
    errno = saved;
}

// Only an event loop outside Tcl needs a timer of its own; Tcl's passes the
// next timer's time to every wait.
void set_timer(const Tcl_Time*) {}

void service_mode_hook(int) {}

void create_file_handler(int fd, int mask, Tcl_FileProc* proc, ClientData client_data) {
    if (!current) return;
    FileHandler& handler = current->handlers[fd];
    handler.mask = mask;
    handler.proc = proc;
    handler.client_data = client_data;
}

void delete_file_handler(int fd) {
    if (current) current->handlers.erase(fd);
}

// Milliseconds for poll(), rounded up: waking a little before a timer is due
// would only mean a second wait.
int timeout_ms(const Tcl_Time* time) {
    if (!time) return -1;
    const long long us = static_cast<long long>(time->sec) * 1000000 + time->usec;
    if (us <= 0) return 0;
    const long long ms = (us + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int wait_for_event(const Tcl_Time* time) {
    Notifier* notifier = current;
    if (!notifier) return -1;
    std::vector<pollfd> fds;
    fds.reserve(notifier->handlers.size() + 1);
    fds.push_back({notifier->wake_read, POLLIN, 0});
    for (const auto& [fd, handler] : notifier->handlers) {
        short events = 0;
        if (handler.mask & TCL_READABLE) events |= POLLIN;
        if (handler.mask & TCL_WRITABLE) events |= POLLOUT;
        if (handler.mask & TCL_EXCEPTION) events |= POLLPRI;
        fds.push_back({fd, events, 0});
    }
    const int found = ::poll(fds.data(), fds.size(), timeout_ms(time));
    if (found < 0) return errno == EINTR ? 0 : -1;
    if (fds[0].revents != 0) {
        char drain[64];
        while (::read(notifier->wake_read, drain, sizeof drain) > 0) {
        }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
        const short revents = fds[i].revents;
        if (revents == 0) continue;
        int mask = 0;
        // A closed or failed descriptor reads as ready, so that its handler
        // sees the end.
        if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) mask |= TCL_READABLE;
        if (revents & (POLLOUT | POLLERR)) mask |= TCL_WRITABLE;
        if (revents & POLLPRI) mask |= TCL_EXCEPTION;
        const auto handler = notifier->handlers.find(fds[i].fd);
        if (handler == notifier->handlers.end()) continue;
        mask &= handler->second.mask;
        if (mask == 0) continue;
        // One queued event per descriptor until it has been handled.
        if (handler->second.ready_mask == 0) {
            auto* event = reinterpret_cast<FileEvent*>(ckalloc(sizeof(FileEvent)));
            event->header.proc = on_file_event;
            event->fd = fds[i].fd;
            Tcl_QueueEvent(&event->header, TCL_QUEUE_TAIL);
        }
        handler->second.ready_mask = mask;
    }
    return 0;
}

}  // namespace

void use_own_event_notifier() {
    // Kept for the life of the program, whether Tcl copies it or not.
    static Tcl_NotifierProcs procs{};
    procs.setTimerProc = set_timer;
    procs.waitForEventProc = wait_for_event;
    procs.createFileHandlerProc = create_file_handler;
    procs.deleteFileHandlerProc = delete_file_handler;
    procs.initNotifierProc = init_notifier;
    procs.finalizeNotifierProc = finalize_notifier;
    procs.alertNotifierProc = alert_notifier;
    procs.serviceModeHookProc = service_mode_hook;
    Tcl_SetNotifier(&procs);
}

}  // namespace quorvane_gui
