#include "environment.hpp"
#include "install_dir.hpp"
#include "path_text.hpp"

namespace quorvane {

std::optional<std::filesystem::path> installed_file(std::string_view relative) {
    // The user's name in it may hold any character.
    const auto base = environment_variable("LOCALAPPDATA");
    if (!base || base->empty()) return std::nullopt;
    return path_from_utf8(*base + "/Quorvane/" + std::string(relative));
}

}  // namespace quorvane
