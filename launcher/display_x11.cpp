#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

#include "display.hpp"
#include "logging.hpp"

namespace quorvane_gui {

namespace {

void (*display_lost_words)() = nullptr;

// Xlib ends the program itself if this returns, so it never does. Nothing
// here may speak to the display again.
int on_io_error(Display* display) {
    quorvane::log_error(std::string("Lost the connection to the display ") +
                        (display ? DisplayString(display) : ""));
    if (display_lost_words) display_lost_words();
    std::_Exit(1);
}

}  // namespace

void on_display_lost(void (*last_words)()) {
    display_lost_words = last_words;
    XSetIOErrorHandler(on_io_error);
}

}  // namespace quorvane_gui
