#include "spawn_posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#ifdef __linux__
#include <linux/close_range.h>
#include <sys/prctl.h>
#endif

#include "unique_fd.hpp"

extern char** environ;

namespace quorvane {

namespace {

void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

class SpawnSetup {
  public:
    SpawnSetup() {
        check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
        if (const int rc = posix_spawnattr_init(&attr); rc != 0) {
            posix_spawn_file_actions_destroy(&actions);
            check(rc, "posix_spawnattr_init");
        }
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

std::vector<char*> pointers_to(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

char** environment_of(const SpawnRequest& request, std::vector<char*>& storage) {
    if (request.environment.empty()) return environ;
    storage = pointers_to(request.environment);
    return storage.data();
}

[[noreturn]] void report_and_exit(int report, int err) {
    [[maybe_unused]] const auto n = ::write(report, &err, sizeof err);
    ::_exit(127);
}

// In the forked child: only async-signal-safe calls until exec. A failure is
// reported through `report` as the errno value, then the child exits.
[[noreturn]] void become_child(const SpawnRequest& request, char* const* argv, char* const* envp,
                               pid_t parent, int report) {
    const auto fail = [report](int err) { report_and_exit(report, err); };
#ifdef __linux__
    if (::prctl(PR_SET_PDEATHSIG, request.parent_death_signal) != 0) fail(errno);
#endif
    // The parent may have ended before the line above took effect: then
    // nobody is left to tell, and the child must not run on its own.
    if (::getppid() != parent) ::_exit(127);
    if (request.detach == Detach::session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) fail(errno);

    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int input = request.stdin_fd >= 0 ? request.stdin_fd : ::open("/dev/null", O_RDONLY);
    if (input < 0) fail(errno);
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(request.stdout_fd, STDOUT_FILENO) < 0 ||
        ::dup2(request.stderr_fd, STDERR_FILENO) < 0) {
        fail(errno);
    }
    // Everything else closes on exec, the report descriptor included.
#ifdef CLOSE_RANGE_CLOEXEC
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
    {
        for (int fd = STDERR_FILENO + 1, top = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < top;
             ++fd) {
            if (fd != report) ::close(fd);
        }
    }
    ::execve(request.path.c_str(), argv, envp);
    report_and_exit(report, errno);
}

// posix_spawn cannot ask for a parent-death signal, so this one forks.
pid_t spawn_tied_child(const SpawnRequest& request) {
    Pipe report = make_pipe();
    std::vector<char*> argv = pointers_to(request.argv);
    std::vector<char*> env_storage;
    char** envp = environment_of(request, env_storage);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), request.path);
    if (pid == 0) become_child(request, argv.data(), envp, parent, report.write.get());
    report.write.reset();
    int err = 0;
    ssize_t n = 0;
    while ((n = ::read(report.read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof err)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(err, std::generic_category(), request.path);
    }
    return pid;
}

}  // namespace

pid_t spawn_child(const SpawnRequest& request) {
    if (request.parent_death_signal != 0) return spawn_tied_child(request);

    SpawnSetup setup;
    if (request.stdin_fd >= 0) {
        check(posix_spawn_file_actions_adddup2(&setup.actions, request.stdin_fd, STDIN_FILENO),
              "posix_spawn_file_actions_adddup2");
    } else {
        check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY,
                                               0),
              "posix_spawn_file_actions_addopen");
    }
    check(posix_spawn_file_actions_adddup2(&setup.actions, request.stdout_fd, STDOUT_FILENO),
          "posix_spawn_file_actions_adddup2");
    check(posix_spawn_file_actions_adddup2(&setup.actions, request.stderr_fd, STDERR_FILENO),
          "posix_spawn_file_actions_adddup2");
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // Our own descriptors close on exec, but libraries (the window toolkit's
    // display connection, for one) may open theirs without that flag.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1),
          "posix_spawn_file_actions_addclosefrom_np");
#endif

    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (request.detach == Detach::session) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        flags |= POSIX_SPAWN_SETPGROUP;
        check(posix_spawnattr_setpgroup(&setup.attr, 0), "posix_spawnattr_setpgroup");
    }
    check(posix_spawnattr_setflags(&setup.attr, static_cast<short>(flags)),
          "posix_spawnattr_setflags");
    check(posix_spawnattr_setsigmask(&setup.attr, &none), "posix_spawnattr_setsigmask");
    check(posix_spawnattr_setsigdefault(&setup.attr, &all), "posix_spawnattr_setsigdefault");

    std::vector<char*> argv = pointers_to(request.argv);
    std::vector<char*> env_storage;
    char** envp = environment_of(request, env_storage);

    // A failed exec (missing file, no permission) comes back as the result,
    // so a program that cannot run is an error here and not a child that dies.
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, request.path.c_str(), &setup.actions, &setup.attr, argv.data(), envp);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), request.path);
    return pid;
}

}  // namespace quorvane
