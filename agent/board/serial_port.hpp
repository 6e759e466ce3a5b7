#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "stop_signal.hpp"

namespace quorvane {

// A failed open, read or write; the message is the operating system's reason.
class SerialError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A read or write ended by the port's interrupt signal (the agent stops).
class PortInterrupted : public SerialError {
  public:
    using SerialError::SerialError;
};

// A name or device that may not be the board port (see port_names.hpp):
// refused before anything was written to it or changed in its settings. The
// message is the reason alone.
class PortRefused : public SerialError {
  public:
    using SerialError::SerialError;
};

// An open refused for lack of permission. The message is that of any failed
// open (the frontend reads it); what the user can do is kept aside.
class BoardAccessDenied : public SerialError {
  public:
    BoardAccessDenied(const std::string& what, std::string error, std::string advice)
        : SerialError(what), error_(std::move(error)), advice_(std::move(advice)) {}
    // The system's reason alone, and board_access_advice().
    const std::string& error() const { return error_; }
    const std::string& advice() const { return advice_; }

  private:
    std::string error_;
    std::string advice_;
};

// The board port: raw bytes at a fixed speed, every other line setting left
// at the system default. Shared between the request thread (writes) and the
// board reader (reads); close() from any thread wakes a waiting reader and
// lets go of the device at once (a kernel keeps a vanished USB device's
// number, and so its name, while anything holds it open), although the
// handle itself is released only when the last user lets go.
class SerialPort {
  public:
    using Duration = std::chrono::milliseconds;

    // Opens a terminal device, held exclusively while open, without making
    // it our controlling terminal; what port_names.hpp refuses is refused
    // here, judged on the open device (PortRefused).
    // `read_timeout`: how long read() waits for its bytes; none waits forever.
    // `interrupt`, when raised, ends read() and write() with PortInterrupted;
    // it must outlive the port.
    static std::shared_ptr<SerialPort> open(const std::string& device, int baud,
                                            std::optional<Duration> read_timeout,
                                            const StopSignal* interrupt = nullptr);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const std::string& name() const { return name_; }
    bool is_open() const { return !closed_.load(); }

    std::size_t in_waiting();
    // Reads up to `n` bytes, fewer when the read time-out ends first.
    std::string read(std::size_t n);
    // Waits until bytes can be read (true) or `stop` is raised (false).
    bool wait_readable(const StopSignal& stop);
    // Reads whatever is waiting without blocking (at least one byte after
    // wait_readable returned true, unless the port was lost).
    std::string read_available();
    // Writes all of `data`, or throws: a board that takes nothing for two
    // seconds, or writing for longer than write_time_allowed(), is a write
    // time-out.
    void write(std::string_view data);
    void close();

  private:
    SerialPort(std::string name, std::intptr_t port, std::intptr_t wake, int baud,
               std::optional<Duration> read_timeout, const StopSignal* interrupt)
        : name_(std::move(name)),
          port_(port),
          wake_(wake),
          baud_(baud),
          read_timeout_(read_timeout),
          interrupt_(interrupt) {}
    void check_open() const;
    void check_interrupt() const {
        if (interrupt_ && interrupt_->is_raised()) throw PortInterrupted("interrupted: " + name_);
    }

    // The system part (serial_port_linux.cpp, serial_port_windows.cpp).
    // Opens the device and sets it up; closes it again when that fails.
    static std::intptr_t open_device(const std::string& device, int baud);
    static void close_device(std::intptr_t port);
    // What close() signals; throws SerialError with the system's reason.
    static std::intptr_t make_wake();
    void signal_wake();
    // Gives the device back to the system at once, while `port_` stays a
    // valid handle for a thread still inside a call on it (released for
    // good when the last user lets go).
    void let_go_of_device();
    // Reads some of `size` bytes, waiting at most `wait` (none: forever) for
    // the first; 0 when the wait ended without any (time-out, close() or the
    // interrupt signal).
    std::size_t read_some(char* buffer, std::size_t size, std::optional<Duration> wait);
    // Writes some of `data`, waiting at most `wait` for the board to take any;
    // nothing when the time ran out with nothing written.
    std::optional<std::size_t> write_some(std::string_view data, Duration wait);
    // Waits once for bytes to read: true when there are some (or the port
    // has a problem that reading will report).
    bool await_bytes(const StopSignal& stop);

    std::string name_;
    // Descriptors on POSIX, handles on Windows (which an int cannot hold):
    // the device and what close() signals to wake a waiting reader.
    std::intptr_t port_;
    std::intptr_t wake_;
    int baud_;
    std::optional<Duration> read_timeout_;
    const StopSignal* interrupt_;
    std::atomic<bool> closed_{false};
};

// How long writing `bytes` to a board at `baud` may take in all: twice its
// line time (ten bits a byte), plus the two seconds a board may pause.
inline std::chrono::milliseconds write_time_allowed(std::size_t bytes, int baud) {
    const auto line_ms = static_cast<std::int64_t>(bytes) * 10 * 1000 / std::max(baud, 1);
    return std::chrono::milliseconds(2 * line_ms + 2000);
}

}  // namespace quorvane
