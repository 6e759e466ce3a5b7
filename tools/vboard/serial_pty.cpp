/*
 * Offers the board's serial port as a pseudo-terminal and notices when another program opens or
 * closes it. plug creates the terminal and watches its path with inotify; take_opens reads those
 * events and updates peer_open_, which read and write check before they touch the terminal. Until
 * take_opens has seen an open, no data passes either way. unplug releases everything, and plug
 * also calls it to clean up after a failure.
 */
#include "serial_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vboard {

namespace {

std::runtime_error system_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

void SerialPty::plug() {
    if (plugged()) return;
    // Raw mode turns off echo and character translation, so binary data passes unchanged.
    termios raw{};
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    int slave = -1;
    char name[128];
    if (openpty(&master_, &slave, name, &raw, nullptr) != 0) throw system_error("openpty");
    close(slave);  // until someone opens the port, the data side reads as hung up
    // Neither read nor write may block, since the same thread also runs the simulation.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    path_ = name;
    peer_open_ = false;

    // The watch starts after our own slave descriptor is closed, so that open and close are not
    // counted.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0 || inotify_add_watch(watch_, name, IN_OPEN | IN_CLOSE) < 0) {
        // The message is built before unplug, which clears path_ and may change errno.
        const std::runtime_error e = system_error("inotify on " + path_);
        unplug();
        throw e;
    }
    if (!link_.empty()) {
        // Replace the link atomically so a reader never finds it missing.
        const std::string tmp = link_ + ".new";
        unlink(tmp.c_str());
        if (symlink(name, tmp.c_str()) != 0 || rename(tmp.c_str(), link_.c_str()) != 0) {
            const std::runtime_error e = system_error("symlink " + link_);
            unplug();
            throw e;
        }
    }
}

void SerialPty::unplug() {
    if (!link_.empty() && !path_.empty()) {
        // The link is removed only if it still names this port, as another process may have
        // replaced it. readlink adds no terminating null; the zeroed array and the spare byte
        // supply it.
        char target[128] = {};
        const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
        if (n > 0 && path_ == target) unlink(link_.c_str());
    }
    if (watch_ >= 0) close(watch_);
    if (master_ >= 0) close(master_);
    watch_ = master_ = -1;
    peer_open_ = false;
    path_.clear();
}

int SerialPty::take_opens() {
    if (watch_ < 0) return 0;
    alignas(inotify_event) char buffer[4096];
    int opens = 0;
    bool closes = false;
    for (;;) {
        const ssize_t n = ::read(watch_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->mask & IN_OPEN) opens++;
            if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) closes = true;
            // Events vary in length, as a name of e->len bytes may follow the fixed part.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    if (opens > 0) {
        // Drop anything still queued towards the port from before this open.
        tcflush(master_, TCOFLUSH);
    }
    // The events do not tell the present state: an open followed by a close counts as one open,
    // yet leaves no peer. The terminal itself is asked instead.
    if (opens > 0 || closes) refresh_peer();
    return opens;
}

void SerialPty::refresh_peer() {
    pollfd p{master_, POLLIN, 0};
    // The master side reports a hang-up while no one holds the slave open.
    peer_open_ = poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

size_t SerialPty::read(uint8_t* buffer, size_t size) {
    if (!peer_open_) return 0;
    const ssize_t n = ::read(master_, buffer, size);
    if (n > 0) return static_cast<size_t>(n);
    // An empty queue keeps the peer; other errors drop it until take_opens sees a new event.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) peer_open_ = false;  // EIO: last close
    return 0;
}

void SerialPty::write(uint8_t byte) {
    // Output sent while the port is closed is dropped, not saved for the next program to open it.
    if (!peer_open_) return;
    // A full queue means nobody reads; a real adapter would overflow too.
    (void)::write(master_, &byte, 1);
}

}  // namespace vboard
