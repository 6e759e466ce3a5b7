#include "processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "wait.hpp"

extern char** environ;

namespace quorvane::testing {

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// This process's environment with `overrides` ("NAME=value") put in.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
    std::vector<std::string> env = overrides;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('=') + 1);
        bool overridden = false;
        for (const auto& o : overrides) overridden = overridden || o.starts_with(name);
        if (!overridden) env.push_back(entry);
    }
    return env;
}

// The state letter of /proc/<pid>/stat, or '\0' when there is none.
char process_state(pid_t pid) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '\0' : text[paren + 2];
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    if (argv.empty()) throw std::invalid_argument("no program to start");
    std::vector<std::string> args = argv;
    std::vector<std::string> env_strings = environment_with(env);
    auto arg_pointers = pointers(args);
    auto env_pointers = pointers(env_strings);
    const std::string out = (output_ / "stdout").string();
    const std::string err = (output_ / "stderr").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, arg_pointers.data(),
                                 env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
}

Process::~Process() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    eventually(
        [&] {
            int status = 0;
            if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            return status_.has_value();
        },
        timeout);
    return status_;
}

void Process::signal(int sig) {
    if (!status_) ::kill(pid_, sig);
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
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const char state = process_state(pid);
    return state == 'X' || (zombie_ok && state == 'Z');
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat").value_or("");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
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
        if (pid > 0) ::kill(pid, SIGKILL);
    }
}

std::size_t open_fd_count(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

std::size_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
    }
    throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

}  // namespace quorvane::testing
