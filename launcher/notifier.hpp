#pragma once

namespace quorvane_gui {

// Has Tcl wait for events on the calling thread itself, where its own way
// would cost a thread and extra wake-ups. Called first thing in main(),
// before any other Tcl function.
void use_own_event_notifier();

}  // namespace quorvane_gui
