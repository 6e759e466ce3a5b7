#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorvane_gui {

// What the notification area's menu does.
struct TrayActions {
    std::function<void()> open;
    std::function<void()> status_page;
    std::function<void()> console;
    std::function<void()> quit;
};

// The menu's entries, in their order, by the ids both systems' menus use.
enum TrayEntry : int {
    TRAY_STATUS = 1,
    TRAY_OPEN,
    TRAY_STATUS_PAGE,
    TRAY_CONSOLE,
    TRAY_SEPARATOR,
    TRAY_QUIT
};

// Runs what the entry `id` stands for; nothing for the others.
inline void run_tray_entry(const TrayActions& actions, int id) {
    const std::function<void()>* action = id == TRAY_OPEN          ? &actions.open
                                          : id == TRAY_STATUS_PAGE ? &actions.status_page
                                          : id == TRAY_CONSOLE     ? &actions.console
                                          : id == TRAY_QUIT        ? &actions.quit
                                                                   : nullptr;
    if (action && *action) (*action)();
}

// The launcher's place on the desktop beyond its window: an icon in the
// notification area where the desktop has one (on Linux a
// StatusNotifierItem, when a host for them runs; on Windows always), and
// desktop notifications.
//
// Threads: the window's thread only; what it hears from the desktop comes
// through the event loop, and the actions run there.
class Tray {
  public:
    // Never fails: without a desktop to talk to, the tray is not shown and
    // notifications go nowhere.
    static std::unique_ptr<Tray> create(TrayActions actions);
    virtual ~Tray() = default;

    // Whether the icon is in the notification area now.
    virtual bool shown() const = 0;
    // The status in words, for the icon's tooltip and the menu.
    virtual void set_status(const std::string& status) = 0;
    // A desktop notification (title and text); does not wait for it. False
    // when it could not even be handed to the desktop.
    virtual bool notify(const std::string& title, const std::string& text) = 0;
};

}  // namespace quorvane_gui
