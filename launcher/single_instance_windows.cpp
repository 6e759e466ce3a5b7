// The place is a named mutex in the session's namespace, which is the
// user's own; the first launcher's hidden window of a class of ours hears
// the "show" requests. The mutex goes with the process however it ends.

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "logging.hpp"
#include "single_instance.hpp"

namespace quorvane_gui {

using quorvane::log_debug;
using quorvane::log_warning;

namespace {

constexpr const wchar_t* MUTEX_NAME = L"Local\\Quorvane-launcher";
constexpr const wchar_t* WINDOW_CLASS = L"QuorvaneLauncherInstance";
constexpr UINT SHOW_MESSAGE = WM_APP + 1;
constexpr UINT ANSWER_WAIT_MS = 5000;
// How long a later launcher waits for the first to open its window.
constexpr auto FIND_WAIT = std::chrono::seconds(10);
constexpr auto FIND_RETRY = std::chrono::milliseconds(100);

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == SHOW_MESSAGE) {
        auto* on_show =
            reinterpret_cast<std::function<void()>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        log_debug("Another launcher asked for the window");
        if (on_show && *on_show) (*on_show)();
        return 1;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

struct SingleInstance::State {
    HANDLE mutex = nullptr;
    HWND window = nullptr;
    bool first = true;
    std::function<void()> on_show;

    // True when this process now holds the mutex.
    bool take() {
        mutex = CreateMutexW(nullptr, TRUE, MUTEX_NAME);
        if (!mutex) {
            log_warning("Cannot create the launcher's mutex: error " +
                        std::to_string(GetLastError()));
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) return true;
        CloseHandle(mutex);
        mutex = nullptr;
        return false;
    }
};

SingleInstance::SingleInstance() : state_(std::make_unique<State>()) {
    state_->first = state_->take();
}

SingleInstance::~SingleInstance() {
    if (state_->window) DestroyWindow(state_->window);
    if (state_->mutex) CloseHandle(state_->mutex);
}

bool SingleInstance::first() const {
    return state_->first;
}

bool SingleInstance::ask_first_to_show() {
    const auto until = std::chrono::steady_clock::now() + FIND_WAIT;
    while (std::chrono::steady_clock::now() < until) {
        if (HWND window = FindWindowW(WINDOW_CLASS, nullptr)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            // The user started us: we may hand the foreground on to it.
            AllowSetForegroundWindow(pid);
            DWORD_PTR answer = 0;
            if (SendMessageTimeoutW(window, SHOW_MESSAGE, 0, 0, SMTO_ABORTIFHUNG, ANSWER_WAIT_MS,
                                    &answer) != 0 &&
                answer == 1) {
                return true;
            }
        }
        if (state_->take()) {
            state_->first = true;
            return false;
        }
        std::this_thread::sleep_for(FIND_RETRY);
    }
    return false;
}

void SingleInstance::serve(std::function<void()> on_show) {
    state_->on_show = std::move(on_show);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = WINDOW_CLASS;
    RegisterClassW(&window_class);
    // A hidden top-level window, not a message-only one: FindWindow finds
    // only the former.
    state_->window = CreateWindowExW(0, WINDOW_CLASS, L"Quorvane", 0, 0, 0, 0, 0, nullptr, nullptr,
                                     window_class.hInstance, nullptr);
    if (!state_->window) {
        log_warning("Cannot create the launcher's window: error " + std::to_string(GetLastError()));
        return;
    }
    SetWindowLongPtrW(state_->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state_->on_show));
}

}  // namespace quorvane_gui
