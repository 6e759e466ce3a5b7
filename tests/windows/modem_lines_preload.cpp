// Preloaded into Wine for the tests (LD_PRELOAD): lets a pseudo-terminal
// stand in for a serial port.
//
// Wine's serial driver reads and sets the modem lines (DTR, RTS, CTS, DSR,
// carrier) and counts line events; a pty refuses those ioctls, after which
// Wine fails SetCommState or ends WaitCommEvent at once. On a pty slave this
// library answers them as a cable with a board at the other end would:
// CTS, DSR and carrier up, DTR and RTS as last set, no line events. Once
// the master side has closed (the board unplugged), they fail as on a serial
// device that has gone: Wine's wait for serial events polls the modem lines
// and ends only on such a failure. Every other call, and every other
// descriptor, goes to the C library.

#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

// Unix98 pty slaves have majors 136 to 143.
bool is_pty_slave(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned int m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

constexpr int max_fd = 4096;
constexpr int peer_lines = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
// The lines this side drives, per descriptor; DTR and RTS start raised, as
// after an open.
std::atomic<int> own_lines[max_fd];
std::atomic<bool> own_lines_set[max_fd];

int lines_of(int fd) {
    if (!own_lines_set[fd].load()) return TIOCM_DTR | TIOCM_RTS;
    return own_lines[fd].load();
}

void set_lines(int fd, int lines) {
    own_lines[fd].store(lines & (TIOCM_DTR | TIOCM_RTS));
    own_lines_set[fd].store(true);
}

using ioctl_fn = int (*)(int, unsigned long, ...);

ioctl_fn real_ioctl() {
    static const auto fn = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return fn;
}

// A slave whose master has closed is hung up: nearly every call on it
// fails with EIO, as on a serial device that was unplugged.
bool hung_up(int fd) {
    termios settings{};
    return real_ioctl()(fd, TCGETS, &settings) != 0 && errno == EIO;
}

bool is_modem_line_request(unsigned long request) {
    switch (request) {
        case TIOCMGET:
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC:
        case TIOCGICOUNT:
        case TIOCMIWAIT:
            return true;
        default:
            return false;
    }
}

// Answers one modem-line request on a pty slave; false for other requests.
bool emulate(int fd, unsigned long request, void* arg, int& result) {
    if (!is_modem_line_request(request)) return false;
    if (hung_up(fd)) {
        errno = EIO;
        result = -1;
        return true;
    }
    result = 0;
    switch (request) {
        case TIOCMGET:
            *static_cast<int*>(arg) = lines_of(fd) | peer_lines;
            return true;
        case TIOCMSET:
            set_lines(fd, *static_cast<int*>(arg));
            return true;
        case TIOCMBIS:
            set_lines(fd, lines_of(fd) | *static_cast<int*>(arg));
            return true;
        case TIOCMBIC:
            set_lines(fd, lines_of(fd) & ~*static_cast<int*>(arg));
            return true;
        case TIOCGICOUNT:
            // No line ever changes, so every count stays zero.
            std::memset(arg, 0, sizeof(serial_icounter_struct));
            return true;
        case TIOCMIWAIT:
            // A wait for a change that never comes: say the call is not
            // supported, so the caller falls back to its own polling.
            errno = EINVAL;
            result = -1;
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);

    const int saved_errno = errno;
    int result = 0;
    if (fd >= 0 && fd < max_fd && is_pty_slave(fd) && emulate(fd, request, arg, result)) {
        if (result == 0) errno = saved_errno;
        return result;
    }
    errno = saved_errno;
    return real_ioctl()(fd, request, arg);
}
