#pragma once

#include <filesystem>

namespace quorvane {

// Number of live threads in this process (for the debug log).
int active_thread_count();

// The directory holding the agent's data files (firmware/): the share
// directory beside the executable's bin directory, in the build tree and
// when installed.
std::filesystem::path find_bundle_dir();

}  // namespace quorvane
