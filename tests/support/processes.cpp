/*
 * Runs programs with their output sent to files, and inspects processes through /proc. A Process
 * owns a temporary directory and a child; the child is destroyed first, so its output files
 * outlast it. run_program() wraps one Process for a single run. The /proc helpers give snapshots,
 * and a process may end while they are reading.
 */
#include "processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "wait.hpp"

namespace quorvane::testing {

namespace {

// The state letter of /proc/<pid>/stat, or '\0' when there is none.
char process_state(pid_t pid) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The program name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the reliable mark. In "12 (a) b) S 1" the state S is two places after it.
    const auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '\0' : text[paren + 2];
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    if (argv.empty()) throw std::invalid_argument("no program to start");
    ChildOptions options;
    options.out = ChildOptions::Output::file;
    options.err = ChildOptions::Output::file;
    options.out_file = output_ / "stdout";
    options.err_file = output_ / "stderr";
    options.environment = env;
    // Started from any thread of a test, it must outlive that thread.
    options.die_with_us = false;
    try {
        child_ = std::make_unique<ChildProcess>(
            argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), std::move(options));
    } catch (const ProcessStartError& e) {
        throw std::runtime_error(std::string("cannot start ") + e.what());
    }
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    const auto ended = child_->wait(timeout);
    // None leaves the child running, so the caller can wait again or send a signal.
    if (!ended) return std::nullopt;
    // A child ended by SIGKILL (9) gives 137, as a shell would report it.
    return ended->by_signal ? 128 + static_cast<int>(ended->code) : static_cast<int>(ended->code);
}

void Process::signal(int sig) {
    child_->signal(sig);
}

std::string Process::stdout_text() const {
    return read_file(output_ / "stdout").value_or("");
}

std::string Process::stderr_text() const {
    return read_file(output_ / "stderr").value_or("");
}

RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    Process process(argv);
    const std::optional<int> status = process.wait_exit(timeout);
    // The output is read before the object kills and removes anything.
    return {status.value_or(-1), process.stdout_text(), process.stderr_text()};
}

bool process_gone(pid_t pid, bool zombie_ok) {
    // Signal 0 delivers nothing and just tests for existence. Other errors, such as EPERM, mean
    // the process is still there.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const char state = process_state(pid);
    // If the process vanishes between the two checks, the state is '\0' and the answer is false; a
    // later call then reports it gone.
    return state == 'X' || (zombie_ok && state == 'Z');
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    // With ec, a /proc that cannot be opened gives an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat").value_or("");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After the name come the state and the parent's pid, as in " S 1200".
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == pid) {
            children.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return children;
}

void kill_all(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
        // kill() takes 0 as the caller's own process group and negative values as groups or
        // everything, so such entries are skipped.
        if (pid > 0) ::kill(pid, SIGKILL);
    }
}

std::size_t open_fd_count(pid_t pid) {
    std::size_t count = 0;
    // Throws if the process is gone. For the calling process, the count includes the descriptor
    // this loop uses to read the directory.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

std::size_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // Matching at the start with the colon keeps "Pid" from finding "PPid:". From "VmRSS: 5120
        // kB", stoul skips the blanks, stops at the unit and returns 5120.
        if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
    }
    throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

}  // namespace quorvane::testing
