#pragma once

// A private session bus (dbus-daemon) with stand-ins for what a desktop
// offers on it: a StatusNotifierWatcher with a host behind it (when asked
// for) and a notification service. What they are told is recorded; the
// test talks to the launcher over a connection of its own.

#include <systemd/sd-bus.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "processes.hpp"

namespace launcher_test {

class FakeDesktopBus {
  public:
    // Without a tray host there is no watcher either, until `start_watcher`.
    FakeDesktopBus(const std::filesystem::path& dir, bool with_tray_host);
    ~FakeDesktopBus();
    FakeDesktopBus(const FakeDesktopBus&) = delete;
    FakeDesktopBus& operator=(const FakeDesktopBus&) = delete;

    // A watcher with a host comes up, as a desktop's panel does after login.
    void start_watcher() { start_watcher_ = true; }
    // "DBUS_SESSION_BUS_ADDRESS=..." for the launcher's environment.
    std::string environment() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }
    // Bus names of the items registered with the watcher.
    std::vector<std::string> items() const;
    // (title, text) of each notification, in order.
    std::vector<std::pair<std::string, std::string>> notifications() const;

    // As the desktop's host does it: a click on the icon, a click on a menu
    // entry (by its label), the tooltip's text. Errors come back as false or
    // an empty text.
    bool activate(const std::string& item);
    bool click_menu_entry(const std::string& item, const std::string& label);
    std::string tooltip_text(const std::string& item);

  private:
    static int on_register(sd_bus_message* m, void* data, sd_bus_error*);
    static int on_notify(sd_bus_message* m, void* data, sd_bus_error*);
    static int on_host_property(sd_bus*, const char*, const char*, const char*,
                                sd_bus_message* reply, void* data, sd_bus_error*);
    void serve();

    std::string address_;
    std::unique_ptr<quorvane::testing::Process> daemon_;
    sd_bus* service_ = nullptr;  // the stand-ins', on their thread
    sd_bus* client_ = nullptr;   // the test's
    std::atomic<bool> with_tray_host_;
    mutable std::mutex mutex_;
    std::vector<std::string> items_;
    std::vector<std::pair<std::string, std::string>> notifications_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> start_watcher_{false};
    std::thread thread_;
};

}  // namespace launcher_test
