#pragma once

#include <systemd/sd-bus.h>

namespace quorvane_gui {

// The user's session bus (sd-bus), served from the Tk event loop: a file
// handler processes what arrives. Nothing when there is no session bus.
//
// Threads: the window's thread only.
class SessionBus {
  public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    sd_bus* get() const { return bus_; }
    explicit operator bool() const { return bus_ != nullptr; }
    // Handles whatever has arrived and writes what waits to be sent.
    void process();

  private:
    sd_bus* bus_ = nullptr;
    int fd_ = -1;
};

}  // namespace quorvane_gui
