/*
 * Answers questions about the running process from /proc, with a fallback value when an entry
 * cannot be read.
 */
#include <fstream>
#include <string>

#include "platform.hpp"

namespace quorvane {

int active_thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return 1;
}

std::filesystem::path find_bundle_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    // Two levels up from the executable: /opt/x/bin/agent gives /opt/x/share/quorvane.
    return (exe.parent_path().parent_path() / "share" / "quorvane").lexically_normal();
}

}  // namespace quorvane
