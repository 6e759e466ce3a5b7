#include "data_dir.hpp"

#include <system_error>
#include <vector>

#ifndef QUORVANE_GUI_INSTALLED_DATA_RELPATH
#define QUORVANE_GUI_INSTALLED_DATA_RELPATH "../share/quorvane"
#endif

namespace quorvane_gui {

std::filesystem::path find_data_dir(const std::filesystem::path& exe_path) {
    const std::filesystem::path exe_dir = exe_path.parent_path();
    const std::vector<std::filesystem::path> candidates = {
        exe_dir / "../share/quorvane",
        exe_dir / QUORVANE_GUI_INSTALLED_DATA_RELPATH,
        exe_dir,
    };
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (std::filesystem::is_directory(candidate / "assets", ec)) {
            return candidate.lexically_normal();
        }
    }
    return candidates.front().lexically_normal();
}

}  // namespace quorvane_gui
