#pragma once

// Requests to end the launcher from outside its window: Ctrl-C, a
// termination signal, the console closing.

#include <functional>

namespace quorvane_gui {

// Runs `on_request` on the Tcl event loop, at a safe point, each time the
// launcher is asked to end from outside. Call once, from the thread that
// runs Tcl, before the event loop starts.
void watch_termination_requests(std::function<void()> on_request);

}  // namespace quorvane_gui
