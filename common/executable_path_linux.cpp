/*
 * Finds the running program through the kernel's procfs link.
 */
#include <system_error>

#include "executable_path.hpp"

namespace quorvane {

std::filesystem::path executable_path() {
    std::error_code ec;
    // Passing ec keeps a failed read from throwing.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

}  // namespace quorvane
