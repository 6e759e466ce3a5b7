#include <windows.h>

#include <cstdlib>
#include <string>

#include "executable_path.hpp"
#include "platform.hpp"

namespace quorvane_gui {

std::filesystem::path executable_path(const char* argv0) {
    const auto path = quorvane::executable_path();
    return path.empty() ? std::filesystem::absolute(argv0 ? argv0 : "") : path;
}

std::string default_agent_executable(const std::filesystem::path&) {
    const char* local_app_data = std::getenv("LOCALAPPDATA");
    return std::string(local_app_data ? local_app_data : "") + "/Quorvane/quorvane.exe";
}

std::string signal_name(int) {
    return "";
}

namespace {
void (*termination_notify)() = nullptr;

BOOL WINAPI on_console_event(DWORD) {
    if (termination_notify) termination_notify();
    return TRUE;
}
}  // namespace

void on_termination_request(void (*notify)()) {
    termination_notify = notify;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace quorvane_gui
