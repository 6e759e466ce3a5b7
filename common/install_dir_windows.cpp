#include <system_error>

#include "environment.hpp"
#include "executable_path.hpp"
#include "install_dir.hpp"
#include "path_text.hpp"

namespace quorvane {

// The installation is wherever the running program is: the agent at its
// top, the launcher in its bin folder. A file there wins over the default
// folder, so that an install elsewhere never runs an older default one.
std::optional<std::filesystem::path> installed_file(std::string_view relative) {
    const std::filesystem::path exe = executable_path();
    if (!exe.empty()) {
        const std::filesystem::path rel = path_from_utf8(relative);
        for (const auto& top : {exe.parent_path(), exe.parent_path().parent_path()}) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(top / rel, ec)) return top / rel;
        }
    }
    // The user's name in it may hold any character.
    const auto base = environment_variable("LOCALAPPDATA");
    if (!base || base->empty()) return std::nullopt;
    return path_from_utf8(*base + "/Quorvane/" + std::string(relative));
}

}  // namespace quorvane
