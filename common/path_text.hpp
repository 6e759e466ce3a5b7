#pragma once

// Paths as UTF-8 text and back. On Windows a std::string given to
// std::filesystem::path is read in the ANSI code page while path::string()
// writes UTF-8, so a user named João comes back as "JoÃ£o": only the char8_t
// forms below convert the same way both ways, on every system.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane {

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// With "/" between the parts on every system.
inline std::string generic_utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace quorvane
