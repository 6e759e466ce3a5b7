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

// Calls `notify` when the launcher is asked to end from outside the window
// (Ctrl-C, a termination signal, the console closing). `notify` must be safe
// to call from a signal handler; it only flags the request for the event loop.
void on_termination_request(void (*notify)());

}  // namespace quorvane_gui
