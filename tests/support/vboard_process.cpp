/*
 * Starts the virtual board as a child process and talks to it over the child's input and output.
 * The constructor reads lines until the port's symlink shows up; later queries send a command and
 * pick fields out of the reply text. A missing reply becomes an error string, so callers can
 * compare text directly.
 */
#include "vboard_process.hpp"

#include <cstdlib>
#include <optional>

#include "wait.hpp"

#ifndef VBOARD_EXE
#error "VBOARD_EXE must name the built virtual board"
#endif

namespace quorvane::testing {

namespace {

using namespace std::chrono_literals;

int resets_in(const std::string& status) {
    // " resets=" is 8 characters long, so for " resets=3" atoi starts at the 3; -1 means the field
    // is absent.
    const std::size_t at = status.find(" resets=");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

}  // namespace

VboardProcess::VboardProcess(const std::string& firmware) {
    ChildOptions options;
    options.input_pipe = true;
    options.out = ChildOptions::Output::handover;
    options.err = ChildOptions::Output::inherit;
    options.die_with_us = false;
    child_ = std::make_unique<ChildProcess>(
        VBOARD_EXE, std::vector<std::string>{"--firmware", firmware, "--link", link()},
        std::move(options));
    control_ =
        std::make_unique<VboardControl>(static_cast<int>(child_->take_input()),
                                        static_cast<int>(child_->take_output(OutputStream::out)));
    // The symlink exists once the port is up; the output meanwhile is events.
    eventually(
        [&] {
            // Takes start-up lines off the channel, and so spends up to 20 ms of each round
            // waiting for one.
            control_->read_line(20ms);
            return std::filesystem::is_symlink(link());
        },
        10s);
}

// After the body the members go in reverse order: the control channel, the child, then the
// directory with the symlink.
VboardProcess::~VboardProcess() {
    // Without its input the board quits; it is killed if it does not.
    control_->close_input();
    (void)child_->wait(5s);
}

std::string VboardProcess::command(const std::string& line, std::chrono::milliseconds timeout) {
    return control_->command(line, timeout).value_or("error: no reply");
}

std::string VboardProcess::await_reply(const std::string& line, const std::string& want,
                                       std::chrono::milliseconds timeout) {
    return control_->await_reply(line, want, timeout).value_or("error: no reply");
}

int VboardProcess::resets() {
    return resets_in(command("status"));
}

bool VboardProcess::await_application(int min_resets, std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
            const std::string status = command("status");
            // The spaces on both sides match the whole field, not the start of a longer value.
            return status.find(" core=application ") != std::string::npos &&
                   resets_in(status) >= min_resets;
        },
        timeout);
}

}  // namespace quorvane::testing
