/*
 * Drives a serial device through a non-blocking descriptor and leaves the waiting to poll().
 * Opening sets the device to raw bytes and pairs it with an eventfd. Reads and writes with a time
 * limit try the system call first and wait only when it would block, watching the device, the
 * eventfd and the optional interrupt signal together. Closing raises closed_ and then writes to
 * the eventfd, which is not read here and so stays readable; a woken loop learns the reason from
 * the checks on its next pass.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "port_names_posix.hpp"
#include "serial_port.hpp"

namespace quorvane {

namespace {

// How long a write may wait for a board that does not drain its input.
constexpr int write_timeout_ms = 2000;

int as_fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// termios takes its own speed constants, not plain numbers, so a rate without a case here cannot
// be set and throws.
speed_t speed_for(int baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            throw SerialError("unsupported baud rate " + std::to_string(baud));
    }
}

}  // namespace

std::shared_ptr<SerialPort> SerialPort::open(const std::string& device, int baud,
                                             std::optional<Duration> read_timeout,
                                             const StopSignal* interrupt) {
    // Looked up before the device is opened, so a bad rate leaves no descriptor to close.
    const speed_t speed = speed_for(baud);
    // A NUL would end the name early: the system would open another file.
    if (has_control_characters(device)) throw PortRefused(control_characters_reason);
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw SerialError(port_open_error(device, errno));
    // Whatever the name led to is judged here, on the open device, before
    // anything is written to it or changed in its settings: a name checked
    // earlier may have been re-pointed since.
    if (const PortNameCheck check = check_port_device(fd); check.verdict != PortNameCheck::usable) {
        ::close(fd);
        throw PortRefused(check.reason);
    }

    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        // Saved first, because close() may overwrite errno before the message is built.
        const int err = errno;
        ::close(fd);
        throw SerialError("could not configure port " + device + ": " + os_error(err));
    }
    ::cfmakeraw(&tio);
    // CLOCAL ignores the modem status lines, so a board that raises no carrier still works; CREAD
    // turns the receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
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

    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The device is already open but no SerialPort owns it yet, so it has to be closed by hand
    // here.
    if (wake < 0) {
        const int err = errno;
        ::close(fd);
        throw SerialError("could not open port " + device + ": " + os_error(err));
    }
    return std::shared_ptr<SerialPort>(
        new SerialPort(device, fd, wake, baud, read_timeout, interrupt));
}

SerialPort::~SerialPort() {
    // A pseudo-terminal outlives our descriptor and would stay exclusive.
    (void)::ioctl(as_fd(port_), TIOCNXCL);
    ::close(as_fd(port_));
    ::close(as_fd(wake_));
}

void SerialPort::check_open() const {
    if (closed_.load()) throw SerialError("Attempting to use a port that is not open");
}

// Only wakes the waiting threads. The descriptors are left to the destructor, so a thread still
// inside poll() or read() cannot end up on a number that the system has since given to another
// file.
void SerialPort::close() {
    // Later calls return here, so the eventfd is written once. The flag goes up before that write,
    // so a woken thread already sees it.
    if (closed_.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(as_fd(wake_), &one, sizeof one);
}

std::size_t SerialPort::in_waiting() {
    check_open();
    int count = 0;
    if (::ioctl(as_fd(port_), FIONREAD, &count) != 0) throw SerialError(os_error(errno));
    if (count == 0) {
        // A vanished device still answers FIONREAD; poll reports the hang-up.
        pollfd p{as_fd(port_), POLLIN, 0};
        // A time-out of 0 only asks for the present state and does not block.
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            throw SerialError("device disconnected: " + name_);
        }
    }
    return static_cast<std::size_t>(count);
}

bool SerialPort::wait_readable(const StopSignal& stop) {
    for (;;) {
        check_open();
        pollfd fds[3] = {{as_fd(port_), POLLIN, 0},
                         {as_fd(wake_), POLLIN, 0},
                         {as_fd(stop.native_handle()), POLLIN, 0}};
        const int n = ::poll(fds, 3, -1);
        if (n < 0) {
            // A signal handler cut the wait short; the port is checked again before the next poll.
            if (errno == EINTR) continue;
            throw SerialError(os_error(errno));
        }
        // The flags are tested before revents: a raised stop ends the wait even if bytes came too,
        // and a closed port throws instead of being reported as readable.
        if (stop.is_raised()) return false;
        check_open();
        if (fds[0].revents) return true;  // data, or a hang-up that the read reports
    }
}

std::string SerialPort::read_available() {
    check_open();
    char buffer[4096];
    const ssize_t n = ::read(as_fd(port_), buffer, sizeof buffer);
    if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
    // Nothing to read at this moment is an empty string, not an error; a result of 0 is end of
    // file and falls through to the throw below.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return {};
    if (n < 0) throw SerialError(os_error(errno));
    throw SerialError(
        "device reports readiness to read but returned no data "
        "(device disconnected or multiple access on port?)");
}

std::string SerialPort::read(std::size_t n) {
    std::string out;
    // One deadline covers the whole call and does not start again with each chunk. With a 100 ms
    // limit and 4 of 10 bytes in after 30 ms, the other 6 have about 70 ms left.
    const auto deadline = read_timeout_ ? std::chrono::steady_clock::now() + *read_timeout_
                                        : std::chrono::steady_clock::time_point::max();
    while (out.size() < n) {
        check_open();
        check_interrupt();
        std::string chunk(n - out.size(), '\0');
        // Read before looking at the clock, so bytes already queued are taken even with a time-out
        // of zero.
        const ssize_t r = ::read(as_fd(port_), chunk.data(), chunk.size());
        if (r > 0) {
            out.append(chunk.data(), static_cast<std::size_t>(r));
            continue;
        }
        if (r == 0) throw SerialError("device disconnected: " + name_);
        if (errno != EAGAIN && errno != EINTR) throw SerialError(os_error(errno));
        int wait_ms = -1;
        if (read_timeout_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The cast rounds down, so less than 1 ms left ends the read with the bytes gathered
            // so far, possibly none.
            if (left.count() <= 0) break;
            wait_ms = static_cast<int>(left.count());
        }
        // The result is not needed: after bytes, a wake-up, a signal or a time-out, the next pass
        // finds out which it was.
        wait_for(POLLIN, wait_ms);
    }
    return out;
}

void SerialPort::write(std::string_view data) {
    // For 11520 bytes at 115200 baud the line time is 1000 ms, so the whole write may take 2 *
    // 1000 + 2000 = 4000 ms.
    const auto deadline = std::chrono::steady_clock::now() + write_time_allowed(data.size(), baud_);
    while (!data.empty()) {
        check_open();
        check_interrupt();
        const ssize_t n = ::write(as_fd(port_), data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) throw SerialError(os_error(errno));
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw SerialError("Write timeout");
        // Two limits apply: the deadline for the whole write, and at most 2000 ms for a single
        // pause, which starts anew whenever the board takes some bytes.
        const auto wait_ms = static_cast<int>(
            std::min<std::chrono::milliseconds::rep>(left.count(), write_timeout_ms));
        // Only 0 is a time-out. A wake-up or an interrupted poll goes round again, where close()
        // and the interrupt signal are tested.
        if (wait_for(POLLOUT, wait_ms) == 0) throw SerialError("Write timeout");
    }
}

int SerialPort::wait_for(short events, int timeout_ms) const {
    // poll() skips a negative descriptor, so the third entry does nothing unless the port has an
    // interrupt signal.
    pollfd fds[3] = {{as_fd(port_), events, 0}, {as_fd(wake_), POLLIN, 0}, {-1, POLLIN, 0}};
    if (interrupt_) fds[2].fd = as_fd(interrupt_->native_handle());
    return ::poll(fds, 3, timeout_ms);
}

}  // namespace quorvane
