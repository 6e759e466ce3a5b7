/*
 * Tries each candidate in order and settles on the first under which the marker exists as a
 * directory; a plain file does not count. A probe that fails counts as a miss.
 */
#include "data_dir_search.hpp"

#include <system_error>

namespace quorvane {

std::filesystem::path find_data_dir(const std::filesystem::path& exe_path,
                                    std::initializer_list<std::filesystem::path> candidates,
                                    const std::filesystem::path& marker) {
    const std::filesystem::path exe_dir = exe_path.parent_path();
    const auto at = [&](const std::filesystem::path& candidate) {
        // Works on the text alone: from /opt/q/bin, ../share/quorvane becomes
        // /opt/q/share/quorvane.
        return candidate.empty() ? exe_dir : (exe_dir / candidate).lexically_normal();
    };
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (std::filesystem::is_directory(at(candidate) / marker, ec)) return at(candidate);
    }
    return candidates.size() == 0 ? exe_dir : at(*candidates.begin());
}

}  // namespace quorvane
