/*
 * Judges a port name by the device behind it, without opening it. check_port_name takes the device
 * number from stat and compares it with the controlling terminal of each process listed in /proc,
 * so the answer holds only for the moment of the scan.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "port_names.hpp"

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
    // A process that ended during the scan leaves the text empty and lands here.
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string state, ppid, pgrp, session;
    long long tty_nr = 0;
    if (!(fields >> state >> ppid >> pgrp >> session >> tty_nr)) return 0;
    // The minor number is split around the major: 34817 is 0x8801, so major 136 and minor 1.
    // makedev then packs them the way st_rdev is packed, which makes the two comparable.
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
        // Process directories are the entries that start with a digit.
        if (name[0] < '0' || name[0] > '9') continue;
        if (controlling_tty(name) == device) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace

PortNameCheck check_port_name(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        // Saved first, because building the message may change errno.
        const int err = errno;
        return {PortNameCheck::missing, "could not open port " + name + ": [Errno " +
                                            std::to_string(err) + "] " + std::strerror(err)};
    }
    if (!S_ISCHR(st.st_mode)) return {PortNameCheck::refused, "not a serial port"};
    // st_rdev is the device the node stands for; st_dev would be the file system holding it.
    if (is_some_sessions_terminal(st.st_rdev)) {
        return {PortNameCheck::refused, "it is the terminal of a running session"};
    }
    return {PortNameCheck::usable, {}};
}

}  // namespace quorvane
