#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace launcher_test {

// A private X server for one test program: Xvfb picks a free display number
// itself (-displayfd), so parallel test programs never collide. `dpi`: the
// resolution the screen reports (0: Xvfb's own).
class XServer {
  public:
    explicit XServer(int dpi = 0);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    const std::string& display() const { return display_; }

  private:
    int pid_ = -1;
    std::string display_;
};

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

// A snapshot of a window's pixels.
struct Capture {
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;

    int count(Rgb colour, int y_from = 0, int y_to = -1) const;
    int count_dark(int y_from, int y_to) const;
};

// Looks at top-level windows the way a window manager would.
class XClient {
  public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // The top-level window whose WM_CLASS class is `res_class`.
    std::optional<Window> find_by_class(const std::string& res_class);
    std::vector<Window> find_all_by_class(const std::string& res_class);
    std::pair<std::string, std::string> wm_class(Window w);
    std::string wm_name(Window w);
    std::pair<int, int> size(Window w);
    // Minimum and maximum size from WM_NORMAL_HINTS.
    std::pair<std::pair<int, int>, std::pair<int, int>> size_limits(Window w);
    // Width and height of the first icon in _NET_WM_ICON, if any.
    std::optional<std::pair<long, long>> icon_size(Window w);
    // The state WM_HINTS asks the window manager to show it in first
    // (NormalState, IconicState); none without that hint.
    std::optional<int> initial_state(Window w);
    // Whether it is on the screen (mapped, and its parents too).
    bool viewable(Window w);
    Capture capture(Window w);
    // A close request as a window manager sends it.
    void send_delete_window(Window w);

  private:
    Display* display_ = nullptr;
};

}  // namespace launcher_test
