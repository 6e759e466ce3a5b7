// The notification area on Windows: one icon (Shell_NotifyIconW) whose
// messages reach a hidden window of ours, a menu on a right click, the
// window on a left one; notifications are the icon's balloons.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "logging.hpp"
#include "text_windows.hpp"
#include "tray.hpp"

namespace quorvane_gui {

using quorvane::log_debug;

namespace {

constexpr const wchar_t* WINDOW_CLASS = L"QuorvaneTray";
// The shell sends this to the hidden window for mouse events on the icon. Values from WM_APP up
// are left to applications, so it cannot clash with a system message.
constexpr UINT ICON_MESSAGE = WM_APP + 2;
constexpr UINT ICON_ID = 1;
// The executable's icon, from its resources.
constexpr WORD ICON_RESOURCE = 1;

// These double as menu command ids, and the chosen one goes unchanged to run_tray_entry. None may
// be 0, which show_menu reads as nothing chosen.
constexpr UINT STATUS = TRAY_STATUS, OPEN = TRAY_OPEN, STATUS_PAGE = TRAY_STATUS_PAGE,
               CONSOLE = TRAY_CONSOLE, QUIT = TRAY_QUIT;

// Copies `text` into a fixed field, cut to fit with its NUL.
template <std::size_t N>
void copy_into(wchar_t (&field)[N], const std::string& text) {
    const std::wstring wide = quorvane::widen(text);
    // Counted in wide units after conversion: for a field of 64, a text of 100 units keeps 63 and
    // the NUL lands at index 63.
    const std::size_t n = std::min(wide.size(), N - 1);
    wide.copy(field, n);
    field[n] = L'\0';
}

// Ties the icon to its hidden window, whose messages find the object through a pointer stored in
// the window. The creating thread must run a message loop, since the window's messages are
// delivered there.
class WindowsTray final : public Tray {
  public:
    explicit WindowsTray(TrayActions actions);
    ~WindowsTray() override;

    bool shown() const override { return shown_; }
    void set_status(const std::string& status) override;
    bool notify(const std::string& title, const std::string& text) override;

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  private:
    NOTIFYICONDATAW icon_data(UINT flags) const;
    bool add_icon();
    void show_menu();
    void run(UINT id);

    TrayActions actions_;
    HWND window_ = nullptr;
    // Stays 0 until the message is registered; window_proc never matches 0.
    UINT taskbar_created_ = 0;
    std::string status_ = "Stopped";
    bool shown_ = false;
};

WindowsTray::WindowsTray(TrayActions actions) : actions_(std::move(actions)) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = WINDOW_CLASS;
    // A repeated registration in one process fails but leaves the first class usable, so the
    // result that counts is the window's below.
    RegisterClassW(&window_class);
    // An invisible top-level window, not a message-only one, because the shell broadcasts
    // TaskbarCreated and broadcasts skip message-only windows.
    window_ = CreateWindowExW(0, WINDOW_CLASS, L"Quorvane tray", 0, 0, 0, 0, 0, nullptr, nullptr,
                              instance, nullptr);
    // shown_ stays false here, so set_status only stores its text and notify returns false.
    if (!window_) return;
    // Messages sent during creation arrive before this and find a null pointer, so window_proc
    // gives them the default handling.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // Sent when the shell (re)starts: the icon must be added again.
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    shown_ = add_icon();
    log_debug(shown_ ? "In the notification area" : "No notification area");
}

WindowsTray::~WindowsTray() {
    // The icon goes first, as the shell knows it by the window's handle and ICON_ID.
    if (shown_) {
        NOTIFYICONDATAW data = icon_data(0);
        Shell_NotifyIconW(NIM_DELETE, &data);
    }
    if (window_) DestroyWindow(window_);
}

NOTIFYICONDATAW WindowsTray::icon_data(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = ICON_ID;
    // Tells the shell which of the optional fields the caller fills in; the others are ignored.
    data.uFlags = flags;
    return data;
}

bool WindowsTray::add_icon() {
    NOTIFYICONDATAW data = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    data.uCallbackMessage = ICON_MESSAGE;
    data.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(ICON_RESOURCE));
    // The system's application icon (IDI_APPLICATION, whose macro is narrow here).
    if (!data.hIcon) data.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
    copy_into(data.szTip, "Quorvane: " + status_);
    return Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
}

void WindowsTray::set_status(const std::string& status) {
    if (status == status_) return;
    // Stored even without an icon, so the menu and a later add_icon use the latest status.
    status_ = status;
    if (!shown_) return;
    NOTIFYICONDATAW data = icon_data(NIF_TIP);
    copy_into(data.szTip, "Quorvane: " + status_);
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

bool WindowsTray::notify(const std::string& title, const std::string& text) {
    if (!shown_) return false;
    NOTIFYICONDATAW data = icon_data(NIF_INFO);
    copy_into(data.szInfoTitle, title);
    copy_into(data.szInfo, text);
    data.dwInfoFlags = NIIF_INFO;
    // True means the shell accepted the balloon, not that the user saw it.
    const bool ok = Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
    log_debug(std::string(ok ? "Balloon shown: " : "Balloon refused: ") + title);
    return ok;
}

void WindowsTray::show_menu() {
    HMENU menu = CreatePopupMenu();
    // Grayed, so it shows the status but cannot be chosen.
    AppendMenuW(menu, MF_STRING | MF_GRAYED, STATUS, quorvane::widen(status_).c_str());
    AppendMenuW(menu, MF_STRING, OPEN, L"Open");
    AppendMenuW(menu, MF_STRING, STATUS_PAGE, L"Status page");
    AppendMenuW(menu, MF_STRING, CONSOLE, L"Console");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, QUIT, L"Quit");
    // FALSE makes OPEN count as a command id, not a position.
    SetMenuDefaultItem(menu, OPEN, FALSE);
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close on a click elsewhere.
    SetForegroundWindow(window_);
    // Blocks until the menu closes and returns the chosen id instead of posting WM_COMMAND; 0
    // means it was dismissed or failed to open.
    const UINT chosen = static_cast<UINT>(TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr));
    DestroyMenu(menu);
    if (chosen != 0) run(chosen);
}

void WindowsTray::run(UINT id) {
    log_debug("Notification area: entry " + std::to_string(id));
    run_tray_entry(actions_, static_cast<int>(id));
}

LRESULT CALLBACK WindowsTray::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<WindowsTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == ICON_MESSAGE) {
        // The icon keeps the shell's original message format, as no version is set, so lparam
        // carries the mouse message itself.
        switch (LOWORD(lparam)) {
            case WM_LBUTTONUP:
            case WM_LBUTTONDBLCLK:
                self->run(OPEN);
                break;
            case WM_RBUTTONUP:
            case WM_CONTEXTMENU:
                self->show_menu();
                break;
            default:
                break;
        }
        return 0;
    }
    // Without the test for 0, a WM_NULL would add the icon again if registration had failed. A
    // successful add here also sets shown_ when the first attempt had failed.
    if (self && message == self->taskbar_created_ && message != 0) {
        self->shown_ = self->add_icon();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

// Returns an object even when no icon could be added; shown() tells the caller.
std::unique_ptr<Tray> Tray::create(TrayActions actions) {
    return std::make_unique<WindowsTray>(std::move(actions));
}

}  // namespace quorvane_gui
