/*
 * Hands the shared search three candidate directories and the name assets; a build may define the
 * second, which otherwise repeats the first.
 */
#include "data_dir.hpp"

#include "data_dir_search.hpp"

#ifndef QUORVANE_GUI_INSTALLED_DATA_RELPATH
#define QUORVANE_GUI_INSTALLED_DATA_RELPATH "../share/quorvane"
#endif

namespace quorvane_gui {

std::filesystem::path find_data_dir(const std::filesystem::path& exe_path) {
    return quorvane::find_data_dir(
        exe_path, {"../share/quorvane", QUORVANE_GUI_INSTALLED_DATA_RELPATH, ""}, "assets");
}

}  // namespace quorvane_gui
