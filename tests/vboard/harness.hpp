// Runs a vboard process for a test and talks to its control channel and its
// serial port. Every wait has a deadline; nothing waits on a bare sleep.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vboard_test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

class VboardProcess {
  public:
    // Starts vboard with the image; its port appears as a symlink in a fresh
    // temporary directory so tests can run side by side.
    explicit VboardProcess(const std::string& firmware);
    ~VboardProcess();
    VboardProcess(const VboardProcess&) = delete;
    VboardProcess& operator=(const VboardProcess&) = delete;

    const std::string& link() const { return link_; }
    // Sends one control command; returns its reply line ("ok ..." or "error ...").
    std::string command(const std::string& line, Millis timeout = 5s);
    // Repeats `line` until its reply equals `want`; returns the last reply.
    std::string await_reply(const std::string& line, const std::string& want, Millis timeout);
    // Resets through the reset pin so far (each open of the port is one).
    int resets();
    // Waits until at least min_resets resets happened and the application
    // runs again (the bootloader has handed over).
    bool await_application(int min_resets, Millis timeout = 15s);

  private:
    std::optional<std::string> read_line(Millis timeout);

    pid_t pid_ = -1;
    int to_child_ = -1, from_child_ = -1;
    std::string dir_, link_, pending_;
};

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

struct CommandResult {
    int status;
    std::string output;
};

// Runs a program with arguments (no shell), output and errors captured.
CommandResult run_program(const std::vector<std::string>& argv, Millis timeout);

}  // namespace vboard_test
