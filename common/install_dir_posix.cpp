/*
 * Reports no installed file on POSIX systems, whatever name is asked for.
 */
#include "install_dir.hpp"

namespace quorvane {

std::optional<std::filesystem::path> installed_file(std::string_view) {
    return std::nullopt;
}

}  // namespace quorvane
