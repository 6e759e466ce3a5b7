#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "board_access.hpp"
#include "port_names_posix.hpp"
#include "serial_port.hpp"

namespace quorvane {

namespace {

int as_fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

speed_t speed_for(int baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 57600:
            return B57600;
        default:
            return B115200;  // the only other speed open() lets through
    }
}

int wait_ms_for(std::optional<SerialPort::Duration> wait) {
    return wait ? static_cast<int>(std::min<SerialPort::Duration::rep>(wait->count(), INT_MAX))
                : -1;
}

// Polls the port for `events` together with the wake-ups; what poll returned.
int wait_for_port(std::intptr_t port, std::intptr_t wake, const StopSignal* interrupt, short events,
                  int timeout_ms) {
    pollfd fds[3] = {{as_fd(port), events, 0}, {as_fd(wake), POLLIN, 0}, {-1, POLLIN, 0}};
    if (interrupt) fds[2].fd = as_fd(interrupt->native_handle());
    return ::poll(fds, 3, timeout_ms);
}

}  // namespace

std::intptr_t SerialPort::open_device(const std::string& device, int baud) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM) {
            throw BoardAccessDenied(port_open_error(device, err),
                                    "could not open port " + device + ": " + os_error(err),
                                    board_access_advice(board_access_facts(device)));
        }
        throw SerialError(port_open_error(device, err));
    }
    // Whatever the name led to is judged here, on the open device, before
    // anything is written to it or changed in its settings: a name checked
    // earlier may have been re-pointed since.
    if (const PortNameCheck check = check_port_device(fd); check.verdict != PortNameCheck::usable) {
        ::close(fd);
        throw PortRefused(check.reason);
    }

    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        const int err = errno;
        ::close(fd);
        throw SerialError("could not configure port " + device + ": " + os_error(err));
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&tio, speed_for(baud));
    ::cfsetospeed(&tio, speed_for(baud));
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int err = errno;
        ::close(fd);
        throw SerialError("could not configure port " + device + ": " + os_error(err));
    }
    // Raise DTR and RTS as serial libraries do on open; pseudo-terminals and
    // some adapters refuse modem-line requests, which is harmless.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(fd, TIOCMBIS, &lines);
    // Nobody else opens the board while we talk to it.
    (void)::ioctl(fd, TIOCEXCL);
    return fd;
}

void SerialPort::close_device(std::intptr_t port) {
    // A pseudo-terminal outlives our descriptor and would stay exclusive.
    (void)::ioctl(as_fd(port), TIOCNXCL);
    ::close(as_fd(port));
}

std::intptr_t SerialPort::make_wake() {
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) throw SerialError(os_error(errno));
    return wake;
}

void SerialPort::signal_wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(as_fd(wake_), &one, sizeof one);
}

void SerialPort::let_go_of_device() {
    (void)::ioctl(as_fd(port_), TIOCNXCL);
    // The descriptor's number stays valid (a reader still in poll() or read()
    // on it sees end of file) but no longer holds the device: the kernel can
    // give a board plugged back in its old name. Without a spare descriptor
    // for /dev/null the device is let go with the last user instead.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    (void)::dup3(null, as_fd(port_), O_CLOEXEC);
    ::close(null);
}

SerialPort::~SerialPort() {
    close_device(port_);
    ::close(as_fd(wake_));
}

std::size_t SerialPort::in_waiting() {
    check_open();
    int count = 0;
    if (::ioctl(as_fd(port_), FIONREAD, &count) != 0) throw SerialError(os_error(errno));
    if (count == 0) {
        // A vanished device still answers FIONREAD; poll reports the hang-up.
        pollfd p{as_fd(port_), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            throw SerialError("device disconnected: " + name_);
        }
    }
    return static_cast<std::size_t>(count);
}

bool SerialPort::await_bytes(const StopSignal& stop) {
    pollfd fds[3] = {{as_fd(port_), POLLIN, 0},
                     {as_fd(wake_), POLLIN, 0},
                     {as_fd(stop.native_handle()), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) return false;
        throw SerialError(os_error(errno));
    }
    return fds[0].revents != 0;  // data, or a hang-up that the read reports
}

std::string SerialPort::read_available() {
    check_open();
    char buffer[4096];
    const ssize_t n = ::read(as_fd(port_), buffer, sizeof buffer);
    if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return {};
    if (n < 0) throw SerialError(os_error(errno));
    throw SerialError(
        "device reports readiness to read but returned no data "
        "(device disconnected or multiple access on port?)");
}

std::size_t SerialPort::read_some(char* buffer, std::size_t size, std::optional<Duration> wait) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ssize_t r = ::read(as_fd(port_), buffer, size);
        if (r > 0) return static_cast<std::size_t>(r);
        if (r == 0) throw SerialError("device disconnected: " + name_);
        if (errno != EAGAIN && errno != EINTR) throw SerialError(os_error(errno));
        if (attempt == 0 && (!wait || wait->count() > 0)) {
            (void)wait_for_port(port_, wake_, interrupt_, POLLIN, wait_ms_for(wait));
        } else {
            break;
        }
    }
    return 0;
}

std::optional<std::size_t> SerialPort::write_some(std::string_view data, Duration wait) {
    const ssize_t n = ::write(as_fd(port_), data.data(), data.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw SerialError(os_error(errno));
    if (wait_for_port(port_, wake_, interrupt_, POLLOUT, wait_ms_for(wait)) == 0) {
        return std::nullopt;
    }
    return 0;
}

}  // namespace quorvane
