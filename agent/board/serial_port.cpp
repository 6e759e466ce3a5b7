// The port's open, close and the loops that keep its time limits; the system
// calls are in serial_port_linux.cpp and serial_port_windows.cpp.

#include "serial_port.hpp"

#include "port_names.hpp"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;

// How long a write may wait for a board that does not drain its input.
constexpr SerialPort::Duration WRITE_PAUSE_ALLOWED{2000};

// Runs before the device is opened, because speed_for() in serial_port_linux.cpp turns a rate it
// does not know into B115200. A new rate has to be added in both places.
void check_baud(int baud) {
    switch (baud) {
        case 9600:
        case 19200:
        case 57600:
        case 115200:
            return;
        default:
            throw SerialError("unsupported baud rate " + std::to_string(baud));
    }
}

}  // namespace

std::shared_ptr<SerialPort> SerialPort::open(const std::string& device, int baud,
                                             std::optional<Duration> read_timeout,
                                             const StopSignal* interrupt) {
    check_baud(baud);
    // A NUL would end the name early: the system would open another device.
    if (has_control_characters(device)) throw PortRefused(control_characters_reason);
    const std::intptr_t port = open_device(device, baud);
    std::intptr_t wake = -1;
    try {
        wake = make_wake();
    } catch (const SerialError& e) {
        // No SerialPort owns the device yet, so no destructor would give it back when make_wake()
        // fails.
        close_device(port);
        throw SerialError("could not open port " + device + ": " + e.what());
    }
    return std::shared_ptr<SerialPort>(
        new SerialPort(device, port, wake, baud, read_timeout, interrupt));
}

void SerialPort::check_open() const {
    if (closed_.load()) throw SerialError("Attempting to use a port that is not open");
}

void SerialPort::close() {
    // exchange() lets only the first caller through. The flag is up before the wake is signalled,
    // so a woken reader finds the port closed in check_open().
    if (closed_.exchange(true)) return;
    signal_wake();
    let_go_of_device();
}

bool SerialPort::wait_readable(const StopSignal& stop) {
    for (;;) {
        check_open();
        if (stop.is_raised()) return false;
        if (await_bytes(stop)) {
            // A raised stop wins over waiting bytes, and a close() during the wait throws instead
            // of being reported as data. When await_bytes() returns false the loop just looks
            // again.
            if (stop.is_raised()) return false;
            check_open();
            return true;
        }
    }
}

std::string SerialPort::read(std::size_t n) {
    std::string out;
    const auto deadline = read_timeout_ ? Clock::now() + *read_timeout_ : Clock::time_point::max();
    while (out.size() < n) {
        check_open();
        check_interrupt();
        std::optional<Duration> wait;
        if (read_timeout_) {
            // Each pass waits only for what is left of one deadline: with a 100 ms limit and 4 of
            // 10 bytes in after 30 ms, the next pass asks for 6 bytes and waits about 70 ms.
            wait = std::max(Duration(0),
                            std::chrono::duration_cast<Duration>(deadline - Clock::now()));
        }
        std::string chunk(n - out.size(), '\0');
        const std::size_t got = read_some(chunk.data(), chunk.size(), wait);
        out.append(chunk.data(), got);
        if (got == 0 && read_timeout_ && Clock::now() >= deadline) break;
    }
    return out;
}

void SerialPort::write(std::string_view data) {
    const auto deadline = Clock::now() + write_time_allowed(data.size(), baud_);
    while (!data.empty()) {
        check_open();
        check_interrupt();
        // Rounded up, so 0.3 ms left still counts as 1 and this time-out cannot come before the
        // deadline.
        const auto left = std::chrono::ceil<Duration>(deadline - Clock::now());
        if (left.count() <= 0) throw SerialError("Write timeout");
        const std::optional<std::size_t> written =
            write_some(data, std::min(left, WRITE_PAUSE_ALLOWED));
        if (!written) throw SerialError("Write timeout");
        // A count of 0 means the wait ended early; the next pass then tests for close() and the
        // interrupt before writing again.
        data.remove_prefix(*written);
    }
}

}  // namespace quorvane
