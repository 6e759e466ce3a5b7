#include "vboard_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "wait.hpp"

#ifndef VBOARD_EXE
#error "VBOARD_EXE must name the built virtual board"
#endif

extern char** environ;

namespace quorvane::testing {

namespace {

using namespace std::chrono_literals;

int resets_in(const std::string& status) {
    const std::size_t at = status.find(" resets=");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

}  // namespace

VboardProcess::VboardProcess(const std::string& firmware) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> args = {VBOARD_EXE, "--firmware", firmware, "--link", link()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    control_ = std::make_unique<VboardControl>(in[1], out[0]);
    if (rc != 0) throw std::runtime_error(args[0] + ": " + std::strerror(rc));
    // The symlink exists once the port is up; the output meanwhile is events.
    eventually(
        [&] {
            control_->read_line(20ms);
            return std::filesystem::is_symlink(link());
        },
        10s);
}

VboardProcess::~VboardProcess() {
    // Without its input the board quits; it is killed if it does not.
    control_->close_input();
    if (pid_ > 0) {
        const bool ended = eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; }, 5s);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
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
            return status.find(" core=application ") != std::string::npos &&
                   resets_in(status) >= min_resets;
        },
        timeout);
}

}  // namespace quorvane::testing
