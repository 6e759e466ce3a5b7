#pragma once

#include <filesystem>

namespace quorvane {

// The running program's own executable, symbolic links resolved; empty when
// the system cannot tell.
std::filesystem::path executable_path();

}  // namespace quorvane
