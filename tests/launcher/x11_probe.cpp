/*
 * Starts a private Xvfb server for a test and inspects or drives the windows on it through Xlib.
 * XServer launches the process, reads the display number it reports through a pipe, and stops it
 * on destruction. XClient connects to that display by name, so the server has to exist first and
 * outlive the client. Window lookups give ids, which the other queries take; a window that has
 * gone in the meantime yields an empty or zero result rather than an error. Captured pixels are
 * plain copies that can be counted without the connection.
 */
#include "x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace launcher_test {
namespace {

// The window under test may vanish between two requests; Xlib's default
// handler would end the whole test program for that.
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

// One Xvfb that picks a free display itself; its number, or nothing when
// it ended first (its pid is then reaped).
std::string start_xvfb(int dpi, pid_t& pid) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 3 in the child is the pipe's write end, matching the "-displayfd 3" arguments
    // below. The two must change together.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 01, 0);
    // argv keeps only a pointer into this string, so it has to live until the spawn call.
    const std::string dpi_text = std::to_string(dpi);
    // Room for a window at twice the size.
    std::vector<const char*> argv{"Xvfb", "-displayfd",   "3",         "-screen",
                                  "0",    "1600x1200x24", "-nolisten", "tcp"};
    if (dpi > 0) {
        argv.push_back("-dpi");
        argv.push_back(dpi_text.c_str());
    }
    argv.push_back(nullptr);
    pid = -1;
    const int rc =
        posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    std::string number;
    // The 30 s limit applies to each byte, not to the whole number. The parent's write end is
    // closed by now, so a server that dies gives end of file here instead of a full wait.
    pollfd pfd{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&pfd, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // A child that already exited stays a zombie until waitpid, so its pid cannot have been reused
    // and the kill is harmless.
    if (number.empty()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    return number;
}

}  // namespace

XServer::XServer(int dpi) {
    // Servers starting side by side (tests in parallel) pick their display
    // from the same lock files; once, under a sanitizer run, one ended at
    // once without reporting any display. Another start gets one.
    constexpr int tries = 5;
    // A failed start leaves pid_ at -1 with its child reaped, so retrying, or throwing after the
    // fifth try, leaves no process behind.
    for (int i = 0; i < tries && display_.empty(); ++i) {
        const std::string number = start_xvfb(dpi, pid_);
        if (!number.empty()) display_ = ":" + number;
    }
    if (display_.empty()) throw std::runtime_error("Xvfb did not report its display");
}

XServer::~XServer() {
    // The check matters because kill with pid -1 would signal every process the user may signal.
    // Waiting afterwards leaves no zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Rows run from y_from up to but not including y_to; a negative or too large y_to means the bottom
// edge. With height 100, the defaults cover rows 0 to 99. y_from is used as given and must not be
// negative.
int Capture::count(Rgb colour, int y_from, int y_to) const {
    if (y_to < 0 || y_to > height) y_to = height;
    int n = 0;
    for (int y = y_from; y < y_to; ++y) {
        for (int x = 0; x < width; ++x)
            n += pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                        static_cast<std::size_t>(x)] == colour;
    }
    return n;
}

// Unlike count, a negative y_to selects no rows here.
int Capture::count_dark(int y_from, int y_to) const {
    int n = 0;
    for (int y = y_from; y < std::min(y_to, height); ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb p = pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                 static_cast<std::size_t>(x)];
            // The channels are added as int, so the sum cannot wrap. Grey 66,66,66 gives 198 and
            // counts as dark; 67,67,67 gives 201 and does not.
            n += p.r + p.g + p.b < 200;
        }
    }
    return n;
}

XClient::XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) throw std::runtime_error("cannot open display " + display);
    // The handler is global to the process, so it covers every Xlib connection, not just this one.
    XSetErrorHandler(ignore_x_errors);
}

XClient::~XClient() {
    XCloseDisplay(display_);
}

std::optional<Window> XClient::find_by_class(const std::string& res_class) {
    const auto all = find_all_by_class(res_class);
    if (all.empty()) return std::nullopt;
    // XQueryTree lists children from bottom to top, so with several matches this is the lowest in
    // the stack.
    return all.front();
}

bool XClient::viewable(Window w) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, w, &attributes) && attributes.map_state == IsViewable;
}

std::vector<Window> XClient::find_all_by_class(const std::string& res_class) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Only direct children of the root are listed; a window nested inside another is not found.
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                    &count)) {
        return {};
    }
    std::vector<Window> found;
    for (unsigned int i = 0; i < count; ++i) {
        if (wm_class(children[i]).second == res_class) found.push_back(children[i]);
    }
    if (children) XFree(children);
    return found;
}

std::pair<std::string, std::string> XClient::wm_class(Window w) {
    XClassHint hint{};
    if (!XGetClassHint(display_, w, &hint)) return {};
    // Xlib allocated both strings, so they are copied before being freed.
    std::pair<std::string, std::string> result{hint.res_name ? hint.res_name : "",
                                               hint.res_class ? hint.res_class : ""};
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return result;
}

std::string XClient::wm_name(Window w) {
    char* name = nullptr;
    if (!XFetchName(display_, w, &name) || !name) return "";
    std::string result = name;
    XFree(name);
    return result;
}

std::pair<int, int> XClient::size(Window w) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, w, &attributes)) return {0, 0};
    return {attributes.width, attributes.height};
}

std::pair<std::pair<int, int>, std::pair<int, int>> XClient::size_limits(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    // Without the property all four limits come back as 0.
    if (!XGetWMNormalHints(display_, w, &hints, &supplied)) return {};
    return {{hints.min_width, hints.min_height}, {hints.max_width, hints.max_height}};
}

std::optional<std::pair<long, long>> XClient::icon_size(Window w) {
    const Atom icon = XInternAtom(display_, "_NET_WM_ICON", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Length 2 counts 32-bit units: just the width and height that precede the first icon's
    // pixels.
    if (XGetWindowProperty(display_, w, icon, 0, 2, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) != Success ||
        !data) {
        return std::nullopt;
    }
    std::optional<std::pair<long, long>> result;
    if (items == 2) {
        // Xlib hands over format 32 data as an array of long, even where long has 64 bits.
        const long* values = reinterpret_cast<const long*>(data);
        result = std::make_pair(values[0], values[1]);
    }
    XFree(data);
    return result;
}

std::optional<int> XClient::initial_state(Window w) {
    XWMHints* hints = XGetWMHints(display_, w);
    if (!hints) return std::nullopt;
    std::optional<int> state;
    // initial_state means something only when its flag is set.
    if (hints->flags & StateHint) state = hints->initial_state;
    XFree(hints);
    return state;
}

Capture XClient::capture(Window w) {
    Capture capture;
    const auto [width, height] = size(w);
    XImage* image = width > 0 ? XGetImage(display_, w, 0, 0, static_cast<unsigned>(width),
                                          static_cast<unsigned>(height), AllPlanes, ZPixmap)
                              : nullptr;
    // Width and height are set only after the image arrives, so a failed capture stays 0 by 0 and
    // counts no pixels.
    if (!image) return capture;
    capture.width = width;
    capture.height = height;
    capture.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The shifts fit a layout with red in bits 16 to 23, green in 8 to 15 and blue in 0 to
            // 7: 0x1E90FF becomes 30, 144, 255. Pushing row by row gives the y * width + x order
            // the counting methods index by.
            const unsigned long p = XGetPixel(image, x, y);
            capture.pixels.push_back({static_cast<std::uint8_t>((p & image->red_mask) >> 16),
                                      static_cast<std::uint8_t>((p & image->green_mask) >> 8),
                                      static_cast<std::uint8_t>(p & image->blue_mask)});
        }
    }
    XDestroyImage(image);
    return capture;
}

void XClient::send_delete_window(Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display_, w, False, NoEventMask, &event);
    // No reply is awaited, so without the flush the request could sit in Xlib's output buffer.
    XFlush(display_);
}

}  // namespace launcher_test
