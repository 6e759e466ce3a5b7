#include "session_bus_linux.hpp"

#include <tcl.h>

#include <cstring>
#include <string>

#include "logging.hpp"

namespace quorvane_gui {

namespace {

constexpr uint64_t CALL_TIMEOUT_US = 2'000'000;

void on_readable(ClientData data, int) {
    static_cast<SessionBus*>(data)->process();
}

}  // namespace

SessionBus::SessionBus() {
    // DBUS_SESSION_BUS_ADDRESS, else the runtime directory's bus.
    const int rc = sd_bus_open_user(&bus_);
    if (rc < 0) {
        quorvane::log_debug(std::string("No session bus: ") + std::strerror(-rc));
        bus_ = nullptr;
        return;
    }
    // A desktop service that does not answer must not freeze the window
    // for sd-bus's default 25 s.
    sd_bus_set_method_call_timeout(bus_, CALL_TIMEOUT_US);
    fd_ = sd_bus_get_fd(bus_);
    if (fd_ >= 0) Tcl_CreateFileHandler(fd_, TCL_READABLE, on_readable, this);
}

SessionBus::~SessionBus() {
    if (fd_ >= 0) Tcl_DeleteFileHandler(fd_);
    if (bus_) sd_bus_flush_close_unref(bus_);
}

void SessionBus::process() {
    if (!bus_) return;
    for (int i = 0; i < 64 && sd_bus_process(bus_, nullptr) > 0; ++i) {
    }
    sd_bus_flush(bus_);
}

}  // namespace quorvane_gui
