#pragma once

#include <filesystem>
#include <string>

namespace quorvane_gui {

// The running launcher's own executable, symbolic links resolved; falls back
// to `argv0` made absolute when the system cannot tell.
std::filesystem::path executable_path(const char* argv0);

// The agent to start: an installed program on Windows, found through the
// search path elsewhere.
std::string default_agent_executable();

}  // namespace quorvane_gui
