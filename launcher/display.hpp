#pragma once

namespace quorvane_gui {

// Calls `last_words` when the connection to the display is lost (the X
// server ended, the session closed, the window killed by xkill), then ends
// the launcher with status 1: nothing of the window can be used any more,
// and the toolkit would otherwise end the program without a word to us.
// Nothing happens on systems whose windows cannot lose their display.
void on_display_lost(void (*last_words)());

}  // namespace quorvane_gui
