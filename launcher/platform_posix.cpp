#include <system_error>

#include "platform.hpp"

namespace quorvane_gui {

std::filesystem::path executable_path(const char* argv0) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return path;
    path = std::filesystem::weakly_canonical(argv0 ? argv0 : "", ec);
    return ec ? std::filesystem::path(argv0 ? argv0 : "") : path;
}

std::string default_agent_executable() {
    return "quorvane";
}

}  // namespace quorvane_gui
