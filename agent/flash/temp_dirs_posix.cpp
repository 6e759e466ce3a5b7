#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "temp_dirs.hpp"
#include "unique_fd.hpp"

namespace quorvane {

namespace {

// The names in the directory open as `dir`; none when it cannot be read.
std::optional<std::vector<std::string>> names_in(int dir) {
    const int listing = ::dup(dir);
    if (listing < 0) return std::nullopt;
    DIR* stream = ::fdopendir(listing);
    if (!stream) {
        ::close(listing);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    return names;
}

}  // namespace

long this_process_id() {
    return static_cast<long>(::getpid());
}

bool process_runs(long pid) {
    // Another user's process answers EPERM: it runs.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool remove_if_own_leftover(const std::filesystem::path& path) {
    // Opened without following a link, and judged by what was opened: a
    // directory swapped in after a look at its name is not the one looked at.
    const UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    const auto names = names_in(dir.get());
    if (!names) return false;
    for (const std::string& name : *names) {
        struct stat file {};
        if (name != temp_image_name ||
            ::fstatat(dir.get(), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(file.st_mode) || file.st_uid != ::geteuid()) {
            return false;
        }
    }
    if (!names->empty() && ::unlinkat(dir.get(), temp_image_name, 0) != 0) return false;
    // By name: whatever may be there now, only an empty directory goes.
    return ::rmdir(path.c_str()) == 0;
}

}  // namespace quorvane
