#include "port_names_posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "board_access.hpp"
#include "unique_fd.hpp"

namespace quorvane {

namespace {

// The tty field of /proc/<pid>/stat, decoded into a device number: the
// controlling terminal of that process's session, or 0 for none.
dev_t controlling_tty(const char* pid) {
    std::ifstream file(std::string("/proc/") + pid + "/stat");
    std::string text;
    std::getline(file, text);
    // The command name in parentheses may hold blanks and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string state, ppid, pgrp, session;
    long long tty_nr = 0;
    if (!(fields >> state >> ppid >> pgrp >> session >> tty_nr)) return 0;
    const auto nr = static_cast<unsigned long long>(tty_nr);
    const auto major_number = static_cast<unsigned>((nr >> 8) & 0xfff);
    const auto minor_number = static_cast<unsigned>((nr & 0xff) | ((nr >> 12) & 0xfff00));
    return makedev(major_number, minor_number);
}

bool is_some_sessions_terminal(dev_t device) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (name[0] < '0' || name[0] > '9') continue;
        if (controlling_tty(name) == device) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// Terminals that are never a board, whatever name leads to them: major 5
// holds /dev/tty (whoever opens it gets their own controlling terminal),
// /dev/console, /dev/ptmx (each open makes a new pseudo-terminal) and
// /dev/ttyprintk; major 4 below minor 64 holds the virtual consoles
// /dev/tty0 (the one in front) to /dev/tty63. The serial ports ttyS* share
// major 4 from minor 64 on.
bool is_own_terminal_or_console(dev_t device) {
    const unsigned major_number = major(device);
    return major_number == 5 || (major_number == 4 && minor(device) < 64);
}

// What can be told from the device's status alone (not yet whether it is a
// terminal).
PortNameCheck judge(const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return {PortNameCheck::refused, "not a serial port"};
    if (st.st_rdev == makedev(5, 2)) {
        return {PortNameCheck::refused, "it is the pseudo-terminal multiplexer"};
    }
    if (is_own_terminal_or_console(st.st_rdev)) {
        return {PortNameCheck::refused, "it is the agent's own terminal or a console"};
    }
    if (is_some_sessions_terminal(st.st_rdev)) {
        return {PortNameCheck::refused, "it is the terminal of a running session"};
    }
    return {PortNameCheck::usable, {}};
}

}  // namespace

std::string os_error(int err) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err);
}

std::string port_open_error(const std::string& name, int err) {
    std::string text = "could not open port " + name + ": " + os_error(err);
    if (err != EACCES && err != EPERM) return text;
    text += " (" + board_access_hint(board_access_facts(name)) + ")";
    return text;
}

namespace {

// The reentrant lookups: the request thread and the reader may both ask.
// Each fills `entry` from `buffer`, growing it while the record does not fit.
template <typename Entry, typename Lookup>
bool look_up(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
    buffer.resize(1024);
    for (;;) {
        Entry* found = nullptr;
        const int err = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return err == 0 && found;
    }
}

}  // namespace

BoardAccessFacts board_access_facts(const std::string& device) {
    BoardAccessFacts facts;
    facts.device = device;
    struct passwd user {};
    std::vector<char> user_buffer;
    const bool user_known =
        look_up(user, user_buffer, [](auto* e, char* b, std::size_t n, auto** f) {
            return ::getpwuid_r(::geteuid(), e, b, n, f);
        });
    if (user_known) facts.user = user.pw_name;
    struct stat st {};
    // Joining a privileged group (gid 0) is no advice to give.
    if (::stat(device.c_str(), &st) != 0 || st.st_gid == 0) return facts;
    struct group owner {};
    std::vector<char> group_buffer;
    if (!look_up(owner, group_buffer, [gid = st.st_gid](auto* e, char* b, std::size_t n, auto** f) {
            return ::getgrgid_r(gid, e, b, n, f);
        })) {
        return facts;
    }
    facts.device_group = owner.gr_name;
    facts.user_in_group = user_known && user.pw_gid == st.st_gid;
    for (char** member = owner.gr_mem; member && *member && !facts.user_in_group; ++member) {
        facts.user_in_group = user_known && std::strcmp(*member, user.pw_name) == 0;
    }
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 0));
    const int got = ::getgroups(count, groups.data());
    facts.session_in_group = ::getegid() == st.st_gid;
    for (int i = 0; i < got; ++i)
        facts.session_in_group |= groups[static_cast<std::size_t>(i)] == st.st_gid;
    return facts;
}

PortNameCheck check_port_name(const std::string& name) {
    if (has_control_characters(name)) return {PortNameCheck::refused, control_characters_reason};
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        return {PortNameCheck::missing, "could not open port " + name + ": " + os_error(errno)};
    }
    return judge(st);
}

PortNameCheck check_port_device(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return {PortNameCheck::refused, "could not look at the device: " + os_error(errno)};
    }
    if (PortNameCheck verdict = judge(st); verdict.verdict != PortNameCheck::usable) return verdict;
    // A character device that is no terminal (/dev/null, /dev/zero) would
    // take the commands meant for a board.
    if (!::isatty(fd)) return {PortNameCheck::refused, "not a serial port"};
    return {PortNameCheck::usable, {}};
}

// The canonical path holds no symlink, and the entries it runs through live
// in /dev, which only the system changes; its device is compared with the
// one found open, so a name re-pointed in between is caught.
PortNameCheck check_port_for_program(const std::string& name, std::string& program_name) {
    if (PortNameCheck verdict = check_port_name(name); verdict.verdict != PortNameCheck::usable) {
        return verdict;
    }
    struct stat open_st {};
    {
        const UniqueFd fd(::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return {PortNameCheck::missing, port_open_error(name, errno)};
        if (PortNameCheck verdict = check_port_device(fd.get());
            verdict.verdict != PortNameCheck::usable) {
            return verdict;
        }
        if (::fstat(fd.get(), &open_st) != 0) {
            return {PortNameCheck::refused, "could not look at the device: " + os_error(errno)};
        }
    }

    const std::unique_ptr<char, decltype(&::free)> canonical(::realpath(name.c_str(), nullptr),
                                                             &::free);
    struct stat canonical_st {};
    if (!canonical || ::stat(canonical.get(), &canonical_st) != 0 ||
        !S_ISCHR(canonical_st.st_mode) || canonical_st.st_rdev != open_st.st_rdev) {
        return {PortNameCheck::refused, "the device changed while it was being checked"};
    }
    program_name = canonical.get();
    return {PortNameCheck::usable, {}};
}

}  // namespace quorvane
