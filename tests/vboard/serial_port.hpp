// The virtual board's serial port, opened the way the agent and avrdude
// open it. Every read has a deadline; nothing waits on a bare sleep.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vboard_test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

class SerialPort {
  public:
    explicit SerialPort(const std::string& path);  // raw mode, like the agent and avrdude
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    void write(const std::string& bytes);
    // Reads exactly n bytes, or what arrived by the deadline.
    std::string read_bytes(size_t n, Millis timeout = 5s);
    // Reads up to and including the next line feed, or what arrived by the deadline.
    std::string read_line(Millis timeout = 5s);
    // Reads until nothing has arrived for `quiet`, or until the deadline.
    std::string read_until_quiet(Millis quiet, Millis timeout);

  private:
    int fd_ = -1;
};

}  // namespace vboard_test
