#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "executable_path.hpp"
#include "platform.hpp"

namespace quorvane_gui {

std::filesystem::path executable_path(const char* argv0) {
    auto path = quorvane::executable_path();
    if (!path.empty()) return path;
    std::error_code ec;
    path = std::filesystem::weakly_canonical(argv0 ? argv0 : "", ec);
    return ec ? std::filesystem::path(argv0 ? argv0 : "") : path;
}

std::string default_agent_executable(const std::filesystem::path& launcher_exe) {
    // Run from a build tree, the launcher must start the agent built with it,
    // not one installed on the search path. One beside it that cannot be run
    // is still the one meant: starting it says why it fails, where another
    // from the search path would hide a broken installation.
    const std::filesystem::path beside = launcher_exe.parent_path() / "quorvane";
    std::error_code ec;
    if (!launcher_exe.empty() && std::filesystem::is_regular_file(beside, ec)) {
        return beside.string();
    }
    return "quorvane";
}

std::string signal_name(int signal) {
    const char* name = ::strsignal(signal);
    return name ? name : "";
}

std::string system_description() {
    utsname name{};
    if (::uname(&name) != 0) return "unknown";
    return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

// Started through a child that ends at once, so the opener is nobody's to
// reap and outlives nothing of ours.
bool open_with_desktop(const std::string& target) {
    const pid_t middle = ::fork();
    if (middle < 0) return false;
    if (middle == 0) {
        ::setsid();
        if (::fork() == 0) {
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
            }
            ::execlp("xdg-open", "xdg-open", target.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quorvane_gui
