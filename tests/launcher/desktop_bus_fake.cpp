/*
 * Starts a dbus-daemon on a socket in the given directory and joins it with two connections: one
 * answers as the desktop's services, the other makes the test's calls. Once the constructor has
 * started the thread, serve() alone uses the service connection and dispatches messages to the
 * static handlers. These store what they receive under the mutex, and the getters return copies.
 * Requests to the thread go through atomic flags that it checks between messages. The calls that
 * act as the tray host block in the caller's thread until the launcher replies.
 */
#include "desktop_bus_fake.hpp"

#include <stdexcept>

#include "wait.hpp"

namespace launcher_test {

namespace {

using namespace std::chrono_literals;

// Returns a started connection that the caller owns; the destructor below releases both. On
// failure to start, the reference is dropped before throwing.
sd_bus* connect(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) throw std::runtime_error("sd_bus_new failed");
    sd_bus_set_address(bus, address.c_str());
    // Makes sd-bus register with the daemon and get a unique name; without it the socket would be
    // treated as a direct link to a single peer.
    sd_bus_set_bus_client(bus, 1);
    if (sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        throw std::runtime_error("cannot connect to " + address);
    }
    return bus;
}

}  // namespace

// A negative return value makes sd-bus answer the caller with an error. The string belongs to the
// message, so it is copied into items_, and the lock is released before the reply is sent.
int FakeDesktopBus::on_register(sd_bus_message* m, void* data, sd_bus_error*) {
    const char* name = nullptr;
    if (const int rc = sd_bus_message_read(m, "s", &name); rc < 0) return rc;
    auto* self = static_cast<FakeDesktopBus*>(data);
    {
        std::lock_guard lock(self->mutex_);
        self->items_.emplace_back(name);
    }
    return sd_bus_reply_method_return(m, "");
}

int FakeDesktopBus::on_notify(sd_bus_message* m, void* data, sd_bus_error*) {
    const char* app = nullptr;
    uint32_t replaces = 0;
    const char* icon = nullptr;
    const char* title = nullptr;
    const char* text = nullptr;
    // Reads only the leading arguments; actions, hints and timeout stay unread.
    if (const int rc = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &title, &text);
        rc < 0) {
        return rc;
    }
    auto* self = static_cast<FakeDesktopBus*>(data);
    std::lock_guard lock(self->mutex_);
    self->notifications_.emplace_back(title, text);
    // The id is the count after adding, so the first notification gets 1 and no id is 0. A
    // replacement is recorded as a new entry too.
    return sd_bus_reply_method_return(m, "u", static_cast<uint32_t>(self->notifications_.size()));
}

int FakeDesktopBus::on_host_property(sd_bus*, const char*, const char*, const char*,
                                     sd_bus_message* reply, void* data, sd_bus_error*) {
    // sd-bus takes a "b" as an int through its variable arguments, hence the cast.
    return sd_bus_message_append(
        reply, "b", static_cast<int>(static_cast<FakeDesktopBus*>(data)->with_tray_host_));
}

FakeDesktopBus::FakeDesktopBus(const std::filesystem::path& dir, bool with_tray_host)
    : with_tray_host_(with_tray_host) {
    const auto socket = dir / "bus";
    address_ = "unix:path=" + socket.string();
    daemon_ = std::make_unique<quorvane::testing::Process>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
    // The daemon starts asynchronously, so connecting has to wait until its socket appears.
    if (!quorvane::testing::eventually([&] { return std::filesystem::exists(socket); })) {
        throw std::runtime_error("dbus-daemon did not start: " + daemon_->stderr_text());
    }
    service_ = connect(address_);
    client_ = connect(address_);

    // Static because sd-bus keeps a pointer to the table and does not copy it. The `this` given at
    // registration comes back as `data` in the handlers.
    static const sd_bus_vtable watcher[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", on_register, 0),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", on_host_property, 0, 0),
        SD_BUS_VTABLE_END};
    static const sd_bus_vtable notifications[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", on_notify, 0),
        SD_BUS_VTABLE_END};
    sd_bus_add_object_vtable(service_, nullptr, "/StatusNotifierWatcher",
                             "org.kde.StatusNotifierWatcher", watcher, this);
    sd_bus_add_object_vtable(service_, nullptr, "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", notifications, this);
    // The object exists either way, but without the name a launcher looking for a watcher finds
    // nobody.
    if (with_tray_host_) sd_bus_request_name(service_, "org.kde.StatusNotifierWatcher", 0);
    sd_bus_request_name(service_, "org.freedesktop.Notifications", 0);
    // Last step: up to here the constructor uses service_ itself, afterwards only the thread may.
    thread_ = std::thread([this] { serve(); });
}

FakeDesktopBus::~FakeDesktopBus() {
    // The thread must have ended before its connection is closed, and the daemon goes last so that
    // both connections can still flush to it.
    stopping_ = true;
    thread_.join();
    sd_bus_flush_close_unref(client_);
    sd_bus_flush_close_unref(service_);
    daemon_.reset();
}

void FakeDesktopBus::serve() {
    while (!stopping_) {
        // exchange() takes the request exactly once. The property is switched on before the name
        // is claimed, so whoever sees the watcher appear also reads that a host is there.
        if (start_watcher_.exchange(false)) {
            with_tray_host_ = true;
            sd_bus_request_name(service_, "org.kde.StatusNotifierWatcher", 0);
        }
        // A positive result means something was handled and more may be queued, so waiting comes
        // only when there is nothing left. The wait ends after 50 ms at the latest, which bounds
        // how long a flag goes unnoticed.
        if (sd_bus_process(service_, nullptr) > 0) continue;
        sd_bus_wait(service_, 50'000);
    }
}

std::vector<std::string> FakeDesktopBus::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::vector<std::pair<std::string, std::string>> FakeDesktopBus::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

bool FakeDesktopBus::activate(const std::string& item) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int rc =
        sd_bus_call_method(client_, item.c_str(), "/StatusNotifierItem",
                           "org.kde.StatusNotifierItem", "Activate", &error, nullptr, "ii", 0, 0);
    sd_bus_error_free(&error);
    return rc >= 0;
}

std::string FakeDesktopBus::tooltip_text(const std::string& item) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string text;
    // The property holds icon name, pixmaps, title and body; the pixmaps are skipped. The strings
    // point into the reply, so the body is copied before the reply is released.
    if (sd_bus_get_property(client_, item.c_str(), "/StatusNotifierItem",
                            "org.kde.StatusNotifierItem", "ToolTip", &error, &reply,
                            "(sa(iiay)ss)") >= 0) {
        const char* icon = nullptr;
        const char* title = nullptr;
        const char* body = nullptr;
        if (sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") >= 0 &&
            sd_bus_message_read(reply, "s", &icon) >= 0 &&
            sd_bus_message_skip(reply, "a(iiay)") >= 0 &&
            sd_bus_message_read(reply, "ss", &title, &body) >= 0) {
            text = body;
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return text;
}

// The menu as the host reads it: the layout's children, each (ia{sv}av)
// in a variant; the entry whose "label" is `label` is clicked.
bool FakeDesktopBus::click_menu_entry(const std::string& item, const std::string& label) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int32_t found = -1;
    // Asks for everything below the root entry 0: depth -1 means all levels, and the empty name
    // list (count 0) means all properties.
    int rc = sd_bus_call_method(client_, item.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                "GetLayout", &error, &reply, "iias", 0, -1, 0);
    uint32_t revision = 0;
    int32_t root = 0;
    // Each step runs only if the ones before it succeeded, so a malformed reply falls through to
    // the cleanup with `found` still at -1.
    if (rc >= 0) rc = sd_bus_message_read(reply, "u", &revision);
    if (rc >= 0) rc = sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    if (rc >= 0) rc = sd_bus_message_read(reply, "i", &root);
    if (rc >= 0) rc = sd_bus_message_skip(reply, "a{sv}");
    if (rc >= 0) rc = sd_bus_message_enter_container(reply, 'a', "v");
    // Entering returns 0 at the end of the array, which ends the loop, as does the first entry
    // that matches.
    while (rc >= 0 && found < 0 && sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
        int32_t id = 0;
        rc = sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
        if (rc >= 0) rc = sd_bus_message_read(reply, "i", &id);
        if (rc >= 0) rc = sd_bus_message_enter_container(reply, 'a', "{sv}");
        while (rc >= 0 && sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char* key = nullptr;
            rc = sd_bus_message_read(reply, "s", &key);
            const char* value = nullptr;
            if (rc >= 0 && std::string(key) == "label" &&
                sd_bus_message_read(reply, "v", "s", &value) >= 0) {
                if (label == value) found = id;
            } else if (rc >= 0) {
                // Other properties must be skipped, since a container can only be left once it is
                // read to its end.
                rc = sd_bus_message_skip(reply, "v");
            }
            if (rc >= 0) rc = sd_bus_message_exit_container(reply);
        }
        if (rc >= 0) rc = sd_bus_message_exit_container(reply);
        // Skips the entry's own children, so only top-level entries can be found by label. The two
        // exits that follow leave the struct and then the variant around it.
        if (rc >= 0) rc = sd_bus_message_skip(reply, "av");
        if (rc >= 0) rc = sd_bus_message_exit_container(reply);
        if (rc >= 0) rc = sd_bus_message_exit_container(reply);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (found < 0) return false;
    error = SD_BUS_ERROR_NULL;
    // The variant is passed as its type "i" and the value 0, followed by a timestamp of 0.
    rc = sd_bus_call_method(client_, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                            &error, nullptr, "isvu", found, "clicked", "i", 0, 0u);
    sd_bus_error_free(&error);
    return rc >= 0;
}

}  // namespace launcher_test
