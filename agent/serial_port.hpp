#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "stop_signal.hpp"

namespace quorvane {

// A failed open, read or write; the message is the operating system's reason.
class SerialError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A device that is no serial port: refused before anything was written to
// it or changed in its settings.
class PortRefused : public SerialError {
  public:
    using SerialError::SerialError;
};

// The board port: raw bytes at a fixed speed, every other line setting left
// at the system default. Shared between the request thread (writes) and the
// board reader (reads); close() from any thread wakes a waiting reader, and
// the descriptor itself is released only when the last user lets go.
class SerialPort {
  public:
    using Duration = std::chrono::milliseconds;

    // Opens a terminal device, held exclusively while open, without making
    // it our controlling terminal; anything else is refused (PortRefused).
    // `read_timeout`: how long read() waits for its bytes; none waits forever.
    static std::shared_ptr<SerialPort> open(const std::string& device, int baud,
                                            std::optional<Duration> read_timeout);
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
    void write(std::string_view data);
    void close();

  private:
    SerialPort(std::string name, std::intptr_t port, std::intptr_t wake,
               std::optional<Duration> read_timeout);
    void check_open() const;

    std::string name_;
    // Descriptors on POSIX, handles on Windows (which an int cannot hold):
    // the device and what close() signals to wake a waiting reader.
    std::intptr_t port_;
    std::intptr_t wake_;
    std::optional<Duration> read_timeout_;
    std::atomic<bool> closed_{false};
};

}  // namespace quorvane
