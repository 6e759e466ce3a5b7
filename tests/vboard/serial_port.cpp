/*
 * Opens a terminal device in raw mode and reads it one byte at a time, polling before each read.
 * The line and quiet reads are built on read_bytes, so a timeout, a hang-up and a read error all
 * look alike to them: an empty string, which ends the loop. Whatever had arrived by then is
 * returned, without an exception.
 */
#include "serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vboard_test {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    // Clamped at zero because poll takes a negative timeout as waiting for ever.
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

SerialPort::SerialPort(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
    termios t{};
    tcgetattr(fd_, &t);
    // Without raw mode the terminal would hold input back until a line end, echo it and translate
    // carriage returns.
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(fd_, TCSANOW, &t);
}

SerialPort::~SerialPort() {
    if (fd_ >= 0) close(fd_);
}

void SerialPort::write(const std::string& bytes) {
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("write to the board failed");
    }
}

std::string SerialPort::read_bytes(size_t n, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    while (got.size() < n) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        char c;
        if (::read(fd_, &c, 1) != 1) break;
        got += c;
    }
    return got;
}

std::string SerialPort::read_line(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    while (got.empty() || got.back() != '\n') {
        // Asking for a single byte leaves everything after the line feed for the next read.
        std::string c = read_bytes(1, Millis(remaining_ms(deadline)));
        if (c.empty()) break;
        got += c;
    }
    return got;
}

std::string SerialPort::read_until_quiet(Millis quiet, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    while (Clock::now() < deadline) {
        // The quiet period starts anew with each byte, but the overall deadline caps it.
        std::string c = read_bytes(1, std::min(quiet, Millis(remaining_ms(deadline))));
        if (c.empty()) break;
        got += c;
    }
    return got;
}

}  // namespace vboard_test
