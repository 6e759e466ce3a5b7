/*
 * Starts a program with posix_spawn, sends its stdout and stderr to files in the given directory,
 * and lays the extra variables over the current environment. wait_exit polls for the end and
 * stores the status, which stays empty while the process has not been reaped. The destructor
 * relies on that to kill and reap only a process that is still unreaped.
 */
#include "launched_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>

#include "test_support.hpp"

extern char** environ;

namespace launcher_test {

LaunchedProcess::LaunchedProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 const std::vector<std::string>& extra_env,
                                 const std::filesystem::path& dir)
    : out_(dir / "launched.out"), err_(dir / "launched.err") {
    std::vector<std::string> env = extra_env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name keeps its '=', so an extra "PATH=/bin" replaces "PATH=..." but not "PATHS=...".
        const auto name = entry.substr(0, entry.find('=') + 1);
        bool overridden = false;
        for (const auto& extra : extra_env) overridden = overridden || extra.starts_with(name);
        if (!overridden) env.push_back(entry);
    }
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not change from here until the
    // spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program.string());
}

LaunchedProcess::~LaunchedProcess() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> LaunchedProcess::wait_exit(std::chrono::milliseconds timeout) {
    wait_until(
        [&] {
            int status = 0;
            if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                // A signal is reported the way shells do it: death by SIGKILL, 9, gives 137. Once
                // stored, the status also stops further waitpid calls on a pid that may be reused.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            return status_.has_value();
        },
        timeout);
    return status_;
}

std::string LaunchedProcess::stdout_text() const {
    return read_file(out_);
}
std::string LaunchedProcess::stderr_text() const {
    return read_file(err_);
}

}  // namespace launcher_test
