#include <stdlib.h>

#include "install_dir.hpp"
#include "text_windows.hpp"

namespace quorvane {

std::optional<std::filesystem::path> installed_file(std::string_view relative) {
    // The wide form: the user's name in it may hold any character.
    const wchar_t* base = _wgetenv(L"LOCALAPPDATA");
    if (!base || !*base) return std::nullopt;
    return std::filesystem::path(std::wstring(base) + L"/Quorvane/" + widen(relative));
}

}  // namespace quorvane
