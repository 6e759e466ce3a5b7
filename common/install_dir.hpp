#pragma once

// Where the Windows installer put everything: wherever it was told to, by
// default %LOCALAPPDATA%\Quorvane.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvane {

// A file of the installation the running program belongs to: <relative>
// under the program's own folder or the one above it, when it is there;
// else under %LOCALAPPDATA%/Quorvane; nothing when LOCALAPPDATA is not set
// either (or on systems without an installation of this kind).
std::optional<std::filesystem::path> installed_file(std::string_view relative);

// The installed programs.
inline constexpr std::string_view INSTALLED_AGENT = "quorvane.exe";
inline constexpr std::string_view INSTALLED_AVRDUDE = "tools/avrdude/avrdude.exe";

}  // namespace quorvane
