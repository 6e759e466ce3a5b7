#include <stdlib.h>

#include "install_dir.hpp"

namespace quorvane {

std::optional<std::filesystem::path> user_install_dir() {
    // The wide form: the user's name in it may hold any character.
    const wchar_t* base = _wgetenv(L"LOCALAPPDATA");
    if (!base || !*base) return std::nullopt;
    return std::filesystem::path(base) / "Quorvane";
}

}  // namespace quorvane
