#pragma once

// Where the Windows installer puts everything for the current user.

#include <filesystem>
#include <optional>

namespace quorvane {

// %LOCALAPPDATA%\Quorvane; nothing when LOCALAPPDATA is not set (or on
// systems without it).
std::optional<std::filesystem::path> user_install_dir();

// The installed programs, relative to user_install_dir().
inline const std::filesystem::path INSTALLED_AGENT = "quorvane.exe";
inline const std::filesystem::path INSTALLED_AVRDUDE = "tools/avrdude/avrdude.exe";

}  // namespace quorvane
