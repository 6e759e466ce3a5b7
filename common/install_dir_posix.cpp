#include "install_dir.hpp"

namespace quorvane {

std::optional<std::filesystem::path> user_install_dir() {
    return std::nullopt;
}

}  // namespace quorvane
