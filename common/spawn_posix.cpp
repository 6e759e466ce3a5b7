#include "spawn_posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <system_error>

extern char** environ;

namespace quorvane {

namespace {

// The posix_spawn family returns the error number instead of setting errno, so the return value
// itself goes into the exception.
void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

class SpawnSetup {
  public:
    SpawnSetup() {
        check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
        if (const int rc = posix_spawnattr_init(&attr); rc != 0) {
            // The destructor does not run when the constructor throws, so the part already
            // initialised is released here.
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

}  // namespace

pid_t spawn_child(const SpawnRequest& request) {
    SpawnSetup setup;
    check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          "posix_spawn_file_actions_addopen");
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

    std::vector<char*> argv;
    for (const std::string& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // A failed exec (missing file, no permission) comes back as the result,
    // so a program that cannot run is an error here and not a child that dies.
    pid_t pid = -1;
    const auto start = request.search_path ? posix_spawnp : posix_spawn;
    const int rc =
        start(&pid, request.path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), request.path);
    return pid;
}

}  // namespace quorvane
