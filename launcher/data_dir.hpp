#pragma once

#include <filesystem>

namespace quorvane_gui {

// The launcher's data directory (the one holding assets/) for an executable
// at `exe_path`. Both the build tree and an installed tree keep it at
// <exe dir>/../share/quorvane; an installed tree with a custom data
// directory, and a flat layout with assets/ beside the executable, are found
// too. When none holds assets/, the usual place is returned so that errors
// name it.
std::filesystem::path find_data_dir(const std::filesystem::path& exe_path);

}  // namespace quorvane_gui
