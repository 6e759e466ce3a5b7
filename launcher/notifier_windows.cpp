#include "notifier.hpp"

namespace quorvane_gui {

// Tcl's Windows notifier already waits on the thread that runs the event
// loop.
void use_own_event_notifier() {}

}  // namespace quorvane_gui
