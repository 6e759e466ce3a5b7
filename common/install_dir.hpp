#pragma once

// Where the Windows installer puts everything for the current user.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvane {

// A file of the per-user installation, %LOCALAPPDATA%/Quorvane/<relative>;
// nothing when LOCALAPPDATA is not set (or on systems without it).
std::optional<std::filesystem::path> installed_file(std::string_view relative);

// The installed programs.
inline constexpr std::string_view INSTALLED_AGENT = "quorvane.exe";
inline constexpr std::string_view INSTALLED_AVRDUDE = "tools/avrdude/avrdude.exe";

}  // namespace quorvane
