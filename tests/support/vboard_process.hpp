#pragma once

// A virtual board (tools/vboard) run for a test, driven through its control
// channel. Every wait has a deadline; nothing waits on a bare sleep.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "child_process.hpp"
#include "files.hpp"
#include "vboard_control.hpp"

namespace quorvane::testing {

class VboardProcess {
  public:
    // Starts the board with the image; its port appears as a symlink in a
    // fresh temporary directory, so tests can run side by side.
    explicit VboardProcess(const std::string& firmware);
    ~VboardProcess();
    VboardProcess(const VboardProcess&) = delete;
    VboardProcess& operator=(const VboardProcess&) = delete;

    std::string link() const { return (dir_ / "port").string(); }
    // Sends one control command; its reply line ("ok ..." or "error ...").
    std::string command(const std::string& line,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Repeats `line` until its reply equals `want`; returns the last reply.
    std::string await_reply(const std::string& line, const std::string& want,
                            std::chrono::milliseconds timeout);
    // Resets through the reset pin so far (each open of the port is one).
    int resets();
    // Waits until at least min_resets resets happened and the application
    // runs again (the bootloader has handed over).
    bool await_application(int min_resets,
                           std::chrono::milliseconds timeout = std::chrono::seconds(15));

  private:
    TempDir dir_{"quorvane-vboard"};
    std::unique_ptr<ChildProcess> child_;
    std::unique_ptr<VboardControl> control_;
};

}  // namespace quorvane::testing
