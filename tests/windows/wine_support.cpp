/*
 * Starts Windows programs through a shell script that runs them under Wine, and gives the tests
 * ways to watch them from the Linux side. A command line and environment are assembled first, then
 * held by a process object whose destructor stops the script and so Wine. The remaining functions
 * share no state with that object: they find a running program again by its port, its prefix path
 * or its entries in /proc, and translate file names between the two systems.
 */
#include "wine_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>

#include "files.hpp"

namespace quorvane::testing {

std::vector<std::string> wine_run_command(const std::vector<std::string>& options,
                                          const std::vector<std::string>& program) {
    // The caller's options follow the default directory, and "--" marks where they end, so a
    // program's own arguments such as --port stay apart from the script's.
    std::vector<std::string> args = {"/bin/sh", WINE_RUN_SCRIPT, "--dir", WINE_PREFIX_DIR};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), program.begin(), program.end());
    return args;
}

namespace {

// Under Wine a native program at the other end of a connection is no
// process the agent can look up, so it serves the tests' native clients
// only when told to serve every account; a test that checks who is served
// gives the variable a value of its own.
std::vector<std::string> with_other_users_allowed(std::vector<std::string> env) {
    // The "=" belongs to the match, so a variable whose name is merely longer does not count as
    // given. An entry ending in "=0" does count, and the list then comes back unchanged.
    const std::string name = "QUORVANE_ALLOW_OTHER_USERS=";
    const bool given = std::any_of(
        env.begin(), env.end(), [&](const std::string& entry) { return entry.starts_with(name); });
    if (!given) env.push_back(name + "1");
    return env;
}

}  // namespace

WineProcess::WineProcess(const std::vector<std::string>& options,
                         const std::vector<std::string>& program,
                         const std::vector<std::string>& env)
    : process_(wine_run_command(options, program), with_other_users_allowed(env)) {}

// Can block for as long as stop() waits, up to a minute, while Wine shuts down.
WineProcess::~WineProcess() {
    stop();
}

std::optional<int> WineProcess::stop() {
    // The script stops Wine on a signal; a kill would leave the server behind.
    process_.signal(SIGTERM);
    return process_.wait_exit(std::chrono::seconds(60));
}

std::optional<int> WineProcess::wait_exit(std::chrono::milliseconds timeout) {
    return process_.wait_exit(timeout);
}

RunResult run_under_wine(const std::vector<std::string>& options,
                         const std::vector<std::string>& program,
                         const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
    WineProcess wine(options, program, env);
    const std::optional<int> status = wine.wait_exit(timeout);
    // A status of -1 means the wait ran out. The output is copied before the destructor stops
    // Wine, so in that case it may be incomplete.
    return {status.value_or(-1), wine.stdout_text(), wine.stderr_text()};
}

bool loopback_port_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Tried by binding without listening, then released at once: the answer holds for this moment
    // only and reserves nothing.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

std::unique_ptr<WsClient> connect_when_listening(int port, const std::string& host) {
    const auto deadline = std::chrono::steady_clock::now() + wine_start;
    for (;;) {
        try {
            return std::make_unique<WsClient>(port, host);
        } catch (const std::exception&) {
            // The deadline is looked at only after a failed try, so at least one is made, and the
            // last failure reaches the caller as the exception.
            if (std::chrono::steady_clock::now() > deadline) throw;
        }
    }
}

std::string windows_path(const std::filesystem::path& path) {
    // Made absolute first, since drive Z: starts at the root: /tmp/a.txt becomes Z:\tmp\a.txt.
    std::string text = "Z:" + std::filesystem::absolute(path).string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::filesystem::path unix_path(const std::filesystem::path& prefix, std::string windows_path) {
    if (windows_path.size() < 3 || (windows_path[0] != 'C' && windows_path[0] != 'c') ||
        windows_path[1] != ':') {
        return {};
    }
    std::replace(windows_path.begin(), windows_path.end(), '\\', '/');
    return prefix / "drive_c" / windows_path.substr(3);
}

std::string com_port_chain(const std::filesystem::path& prefix, int n) {
    std::filesystem::path at = prefix / "dosdevices" / ("com" + std::to_string(n));
    std::string chain = at.filename().string();
    std::error_code ec;
    // A few links at most: a pty behind the board's own link.
    for (int step = 0; step < 4 && std::filesystem::is_symlink(at, ec); ++step) {
        at = std::filesystem::read_symlink(at, ec);
        chain += " -> " + at.string();
    }
    if (!std::filesystem::exists(at, ec)) chain += " (missing)";
    return chain;
}

std::vector<pid_t> wine_processes_of(const std::filesystem::path& prefix,
                                     const std::string& program) {
    // The closing NUL, which ends each entry in environ, keeps a prefix /tmp/x from matching
    // /tmp/x2.
    const std::string prefix_variable = "WINEPREFIX=" + prefix.string() + '\0';
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Wine shows the Windows command line, its arguments apart.
        std::string command = read_file(entry.path() / "cmdline").value_or("");
        // With the NULs between arguments turned into spaces, one search text can span several
        // arguments, as "quorvane.exe --host" does.
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(program) == std::string::npos) continue;
        // A process may end between the listing and this read; the empty text then matches nothing
        // and the entry is skipped.
        const std::string environment = read_file(entry.path() / "environ").value_or("");
        if (environment.find(prefix_variable) == std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (!process_gone(pid, true)) found.push_back(pid);
    }
    return found;
}

std::vector<std::string> output_lines(const std::string& text) {
    std::vector<std::string> lines = lines_of(text);
    for (auto& line : lines) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return lines;
}

}  // namespace quorvane::testing
