#include "display.hpp"

namespace quorvane_gui {

// A Windows window has no connection to lose.
void on_display_lost(void (*)()) {}

}  // namespace quorvane_gui
