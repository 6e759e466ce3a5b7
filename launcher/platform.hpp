#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "text.hpp"

namespace quorvane_gui {

// The running launcher's own executable, symbolic links resolved; falls back
// to `argv0` made absolute when the system cannot tell.
std::filesystem::path executable_path(const char* argv0);

// The agent to start for the launcher at `launcher_exe`. On POSIX systems the
// agent beside the launcher when there is one, even one that cannot be run
// (the build tree, or an installation that keeps both in one bin
// directory), else "quorvane" from the search path; on Windows the agent of
// the installation the launcher belongs to.
std::string default_agent_executable(const std::filesystem::path& launcher_exe);

// The system's name of a signal ("Killed"); empty where there are none.
std::string signal_name(int signal);

// The system's name, release and machine, for a problem report.
std::string system_description();

// Has the desktop open `target` (a folder, or a web address) the way the
// user has chosen, without waiting for it. False when nothing could be
// started.
bool open_with_desktop(const std::string& target);

}  // namespace quorvane_gui
