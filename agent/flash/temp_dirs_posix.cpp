#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "temp_dirs.hpp"

namespace quorvane {

long this_process_id() {
    return static_cast<long>(::getpid());
}

bool process_runs(long pid) {
    // Another user's process answers EPERM: it runs.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool own_directory(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace quorvane
