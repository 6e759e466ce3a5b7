// The notification area on Linux desktops: a StatusNotifierItem with a
// dbusmenu menu, registered with the desktop's StatusNotifierWatcher; and
// org.freedesktop.Notifications for notices. Both over the session bus.

#include <unistd.h>

#include <string>
#include <utility>

#include "logging.hpp"
#include "session_bus_linux.hpp"
#include "tray.hpp"

namespace quorvane_gui {

using quorvane::log_debug;

namespace {

// Shows the launcher's status and menu on the desktop by answering D-Bus calls, with sd-bus
// callbacks leading back into one LinuxTray object. The constructor exports the item and the menu,
// subscribes to the watcher's signals and only then tries to register; later signals repeat that
// attempt or mark the icon as gone. Status texts flow outwards: set_status stores the text and
// announces a change, and the desktop then reads it through item_property and get_layout. Clicks
// flow inwards through activate and menu_event to run, which hands the entry id to run_tray_entry.
// Without a session bus the object stays inert, with shown_ false and notify returning false.
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
// In microseconds, so 2 s. It bounds the blocking registration call, during which the calling
// thread waits for the watcher's answer.
constexpr uint64_t CALL_TIMEOUT_US = 2'000'000;

// The menu's entries by id (TrayEntry); 0 is the root.
constexpr int32_t STATUS = TRAY_STATUS, OPEN = TRAY_OPEN, STATUS_PAGE = TRAY_STATUS_PAGE,
                  CONSOLE = TRAY_CONSOLE, SEPARATOR = TRAY_SEPARATOR, QUIT = TRAY_QUIT;

// The object's address is given to sd-bus as the data of each vtable and signal match, so it must
// stay where it was built until the destructor has released the slots. The callbacks are static
// because sd-bus calls plain functions; those that need the object cast data back to it.
class LinuxTray final : public Tray {
  public:
    explicit LinuxTray(TrayActions actions);
    ~LinuxTray() override;

    bool shown() const override { return shown_; }
    void set_status(const std::string& status) override;
    bool notify(const std::string& title, const std::string& text) override;

    // sd-bus callbacks.
    static int item_property(sd_bus*, const char*, const char*, const char* property,
                             sd_bus_message* reply, void* data, sd_bus_error*);
    static int activate(sd_bus_message* m, void* data, sd_bus_error*);
    static int ignore(sd_bus_message* m, void*, sd_bus_error*);
    static int menu_property(sd_bus*, const char*, const char*, const char* property,
                             sd_bus_message* reply, void* data, sd_bus_error*);
    static int get_layout(sd_bus_message* m, void* data, sd_bus_error*);
    static int menu_event(sd_bus_message* m, void* data, sd_bus_error*);
    static int about_to_show(sd_bus_message* m, void*, sd_bus_error*);
    static int watcher_changed(sd_bus_message* m, void* data, sd_bus_error*);
    static int host_registered(sd_bus_message* m, void* data, sd_bus_error*);

  private:
    bool register_item();
    int append_item(sd_bus_message* reply, int32_t id) const;
    void run(int32_t id);

    TrayActions actions_;
    SessionBus bus_;
    sd_bus_slot* item_slot_ = nullptr;
    sd_bus_slot* menu_slot_ = nullptr;
    sd_bus_slot* watcher_slot_ = nullptr;
    sd_bus_slot* host_slot_ = nullptr;
    // The bus name this item registers under; empty until the bus has granted it, then kept for
    // every later registration.
    std::string name_;
    std::string status_ = "Stopped";
    // Version of the menu's content, sent with both LayoutUpdated and GetLayout so that the
    // desktop can tell an outdated layout from the current one. It must grow whenever the content
    // changes.
    uint32_t revision_ = 1;
    // The result of the latest registration attempt, cleared when the watcher leaves the bus.
    // While it is false, set_status stores the text but sends no signals.
    bool shown_ = false;
};

// The offset 0 in each property entry makes sd-bus pass the object pointer itself to the getter,
// which the casts there rely on. ToolTip carries the status and is the only property here not
// marked constant.
const sd_bus_vtable ITEM_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", LinuxTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", LinuxTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", LinuxTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", LinuxTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", LinuxTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", LinuxTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", LinuxTray::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", LinuxTray::item_property, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_METHOD("Activate", "ii", "", LinuxTray::activate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", LinuxTray::activate, 0),
    SD_BUS_METHOD("ContextMenu", "ii", "", LinuxTray::ignore, 0),
    SD_BUS_METHOD("Scroll", "is", "", LinuxTray::ignore, 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable MENU_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", LinuxTray::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", LinuxTray::menu_property, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", LinuxTray::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", LinuxTray::get_layout, 0),
    SD_BUS_METHOD("Event", "isvu", "", LinuxTray::menu_event, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", LinuxTray::about_to_show, 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_VTABLE_END};

LinuxTray::LinuxTray(TrayActions actions) : actions_(std::move(actions)) {
    // With no bus the slots stay null and shown_ stays false, which the destructor and set_status
    // both cope with.
    if (!bus_) return;
    // The objects are exported before registration, since a desktop that learns of the item will
    // ask for its properties and menu.
    sd_bus_add_object_vtable(bus_.get(), &item_slot_, ITEM_PATH, ITEM_INTERFACE, ITEM_VTABLE, this);
    sd_bus_add_object_vtable(bus_.get(), &menu_slot_, MENU_PATH, MENU_INTERFACE, MENU_VTABLE, this);
    // Started at login, the launcher may come before the desktop's panel:
    // it registers whenever a watcher appears.
    sd_bus_match_signal(bus_.get(), &watcher_slot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameOwnerChanged", watcher_changed, this);
    // No sender is named, so the match rests on path, interface and signal name alone.
    sd_bus_match_signal(bus_.get(), &host_slot_, nullptr, WATCHER_PATH, WATCHER,
                        "StatusNotifierHostRegistered", host_registered, this);
    // Tried after the matches are in place, so that a watcher or host that appears during the
    // attempt is still noticed.
    shown_ = register_item();
    log_debug(shown_ ? "In the notification area as " + name_ : "No notification area");
}

// The slots are released here because bus_, a member, is destroyed only after this body has run.
// Once they are gone, sd-bus holds no callback that points at this object. Unreferencing a null
// slot does nothing, so a tray without a bus needs no special case.
LinuxTray::~LinuxTray() {
    sd_bus_slot_unref(host_slot_);
    sd_bus_slot_unref(watcher_slot_);
    sd_bus_slot_unref(item_slot_);
    sd_bus_slot_unref(menu_slot_);
}

// Covers a watcher that was running before any host: register_item then returned false, and this
// signal gives the next chance. An item already shown is not registered twice.
int LinuxTray::host_registered(sd_bus_message*, void* data, sd_bus_error*) {
    auto* self = static_cast<LinuxTray*>(data);
    if (!self->shown_) self->shown_ = self->register_item();
    return 0;
}

// NameOwnerChanged arrives for every name on the bus, hence the filter on the watcher's name. An
// empty new owner means that the name was given up, and register_item is then skipped; an owner
// such as ":1.42" means a watcher to register with, including one that replaces another directly.
int LinuxTray::watcher_changed(sd_bus_message* m, void* data, sd_bus_error*) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (std::string(name) != WATCHER) return 0;
    auto* self = static_cast<LinuxTray*>(data);
    // Gone: so is the icon, until a new watcher comes.
    self->shown_ = new_owner[0] != '\0' && self->register_item();
    log_debug(self->shown_ ? "In the notification area" : "Out of the notification area");
    return 0;
}

// Only a watcher that has a host behind it shows the icon to anyone.
bool LinuxTray::register_item() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // An int and not a bool, because sd-bus writes a value of type 'b' as a full int.
    int host = 0;
    const int rc =
        sd_bus_get_property_trivial(bus_.get(), WATCHER, WATCHER_PATH, WATCHER,
                                    "IsStatusNotifierHostRegistered", &error, 'b', &host);
    // Freeing also resets the error to its empty state, so the registration call below can use it
    // again.
    sd_bus_error_free(&error);
    if (rc < 0 || !host) return false;
    // The name is requested once and outlives a watcher's restart. For process 4321 it is
    // "org.kde.StatusNotifierItem-4321-1". If the request fails, the name is cleared so that the
    // next attempt asks again instead of registering a name this process does not own.
    if (name_.empty()) {
        name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        if (sd_bus_request_name(bus_.get(), name_.c_str(), 0) < 0) {
            name_.clear();
            return false;
        }
    }
    sd_bus_message* reply = nullptr;
    sd_bus_message* call = nullptr;
    bool ok = sd_bus_message_new_method_call(bus_.get(), &call, WATCHER, WATCHER_PATH, WATCHER,
                                             "RegisterStatusNotifierItem") >= 0 &&
              sd_bus_message_append(call, "s", name_.c_str()) >= 0 &&
              sd_bus_call(bus_.get(), call, CALL_TIMEOUT_US, &error, &reply) >= 0;
    // Reached on success and on failure alike; a message that was never created is null, which
    // unref accepts.
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return ok;
}

// Repeating the same text costs nothing and keeps the revision: from "Stopped", a first "Running"
// raises it from 1 to 2, a second leaves it at 2. The revision also rises while the icon is
// hidden, so a layout fetched later carries the right number. The 0 in LayoutUpdated names the
// root, meaning the whole menu changed.
void LinuxTray::set_status(const std::string& status) {
    if (status == status_) return;
    status_ = status;
    ++revision_;
    if (!shown_) return;
    sd_bus_emit_signal(bus_.get(), ITEM_PATH, ITEM_INTERFACE, "NewToolTip", "");
    sd_bus_emit_signal(bus_.get(), MENU_PATH, MENU_INTERFACE, "LayoutUpdated", "ui", revision_, 0);
    bus_.process();
}

// The arguments after the text are no actions, no hints and -1, which leaves the display time to
// the desktop; the 0u before the icon name means that no earlier notification is replaced. The
// call is asynchronous and has no reply callback, so true means only that the message was queued,
// not that anything was displayed.
bool LinuxTray::notify(const std::string& title, const std::string& text) {
    if (!bus_) return false;
    sd_bus_message* call = nullptr;
    const bool ok =
        sd_bus_message_new_method_call(bus_.get(), &call, "org.freedesktop.Notifications",
                                       "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "Notify") >= 0 &&
        sd_bus_message_append(call, "susssasa{sv}i", "Quorvane", 0u, "quorvane", title.c_str(),
                              text.c_str(), 0, 0, -1) >= 0 &&
        sd_bus_call_async(bus_.get(), nullptr, call, nullptr, nullptr, CALL_TIMEOUT_US) >= 0;
    sd_bus_message_unref(call);
    if (!ok) log_debug("Cannot send a notification");
    bus_.process();
    return ok;
}

// ToolTip is the fall-through case: a property added to ITEM_VTABLE needs its own branch above it,
// or it would be answered with a value of the wrong type.
int LinuxTray::item_property(sd_bus*, const char*, const char*, const char* property,
                             sd_bus_message* reply, void* data, sd_bus_error*) {
    const auto* self = static_cast<LinuxTray*>(data);
    const std::string name = property;
    if (name == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (name == "Id") return sd_bus_message_append(reply, "s", "quorvane");
    if (name == "Title") return sd_bus_message_append(reply, "s", "Quorvane");
    if (name == "Status") return sd_bus_message_append(reply, "s", "Active");
    if (name == "IconName") return sd_bus_message_append(reply, "s", "quorvane");
    // False tells the desktop that the item is more than a menu, so a primary click can arrive as
    // Activate and open the window.
    if (name == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
    if (name == "Menu") return sd_bus_message_append(reply, "o", MENU_PATH);
    // ToolTip: icon name, icon pixmaps (none), title, text.
    return sd_bus_message_append(reply, "(sa(iiay)ss)", "quorvane", 0, "Quorvane",
                                 self->status_.c_str());
}

int LinuxTray::activate(sd_bus_message* m, void* data, sd_bus_error*) {
    static_cast<LinuxTray*>(data)->run(OPEN);
    return sd_bus_reply_method_return(m, "");
}

int LinuxTray::ignore(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
}

// Status is the fall-through case here, so a new entry in MENU_VTABLE needs a branch before the
// last line.
int LinuxTray::menu_property(sd_bus*, const char*, const char*, const char* property,
                             sd_bus_message* reply, void*, sd_bus_error*) {
    const std::string name = property;
    if (name == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (name == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    return sd_bus_message_append(reply, "s", "normal");
}

// One entry as (ia{sv}av): its id, its properties, no children.
int LinuxTray::append_item(sd_bus_message* reply, int32_t id) const {
    std::string label;
    switch (id) {
        case STATUS:
            label = status_;
            break;
        case OPEN:
            label = "Open";
            break;
        case STATUS_PAGE:
            label = "Status page";
            break;
        case CONSOLE:
            label = "Console";
            break;
        case QUIT:
            label = "Quit";
            break;
        // SEPARATOR ends up here with an empty label, which is not sent: it gets a "type" property
        // instead.
        default:
            break;
    }
    // Each step runs only if the one before succeeded, so the first error code is what the caller
    // gets. The containers nest as variant, struct, property array, and must be closed in the
    // reverse order; the empty "av" goes in after the array is closed, because it is the struct's
    // third field.
    int rc = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
    if (rc >= 0) rc = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    if (rc >= 0) rc = sd_bus_message_append(reply, "i", id);
    if (rc >= 0) rc = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (rc >= 0 && id == SEPARATOR) {
        rc = sd_bus_message_append(reply, "{sv}", "type", "s", "separator");
    } else if (rc >= 0) {
        rc = sd_bus_message_append(reply, "{sv}", "label", "s", label.c_str());
        // Greyed out, as this entry only displays the status; run_tray_entry has no action for it
        // either.
        if (rc >= 0 && id == STATUS) {
            rc = sd_bus_message_append(reply, "{sv}", "enabled", "b", 0);
        }
    }
    if (rc >= 0) rc = sd_bus_message_close_container(reply);
    if (rc >= 0) rc = sd_bus_message_append(reply, "av", 0);
    if (rc >= 0) rc = sd_bus_message_close_container(reply);
    if (rc >= 0) rc = sd_bus_message_close_container(reply);
    return rc;
}

// The whole menu whatever part is asked for: it is six entries.
int LinuxTray::get_layout(sd_bus_message* m, void* data, sd_bus_error*) {
    const auto* self = static_cast<LinuxTray*>(data);
    sd_bus_message* reply = nullptr;
    int rc = sd_bus_message_new_method_return(m, &reply);
    if (rc >= 0) rc = sd_bus_message_append(reply, "u", self->revision_);
    if (rc >= 0) rc = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    // The root's id 0, then one property: the 1 is the number of dictionary entries that follow.
    if (rc >= 0)
        rc = sd_bus_message_append(reply, "ia{sv}", 0, 1, "children-display", "s", "submenu");
    if (rc >= 0) rc = sd_bus_message_open_container(reply, 'a', "v");
    // Relies on the TrayEntry ids running without gaps from STATUS to QUIT, 1 to 6, in menu order.
    // An entry added after TRAY_QUIT would not be sent.
    for (int32_t id = STATUS; rc >= 0 && id <= QUIT; ++id) rc = self->append_item(reply, id);
    if (rc >= 0) rc = sd_bus_message_close_container(reply);
    if (rc >= 0) rc = sd_bus_message_close_container(reply);
    // With a null bus, sd-bus sends the reply on the bus the message belongs to.
    if (rc >= 0) rc = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return rc;
}

// Reads only the first two of the four arguments; the event's data and timestamp are not used. The
// reply is handed over before the action runs, and events other than "clicked", such as hovering,
// are answered and otherwise ignored.
int LinuxTray::menu_event(sd_bus_message* m, void* data, sd_bus_error*) {
    int32_t id = 0;
    const char* event = nullptr;
    int rc = sd_bus_message_read(m, "is", &id, &event);
    if (rc < 0) return rc;
    rc = sd_bus_reply_method_return(m, "");
    if (std::string(event) == "clicked") static_cast<LinuxTray*>(data)->run(id);
    return rc;
}

// False means that the menu needs no refresh before it opens, as changes are announced by
// LayoutUpdated.
int LinuxTray::about_to_show(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "b", 0);
}

// The id may come straight from the desktop and is not checked here: run_tray_entry ignores one
// without an action, such as 1 (the status), 5 (the separator) or 99.
void LinuxTray::run(int32_t id) {
    log_debug("Notification area: entry " + std::to_string(id));
    run_tray_entry(actions_, static_cast<int>(id));
}

}  // namespace

std::unique_ptr<Tray> Tray::create(TrayActions actions) {
    return std::make_unique<LinuxTray>(std::move(actions));
}

}  // namespace quorvane_gui
