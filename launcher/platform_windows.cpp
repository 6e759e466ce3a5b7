#include <windows.h>

#include <cstdlib>
#include <string>

#include "executable_path.hpp"
#include "platform.hpp"
#include "unique_handle_windows.hpp"

namespace quorvane_gui {

std::filesystem::path executable_path(const char* argv0) {
    const auto path = quorvane::executable_path();
    return path.empty() ? std::filesystem::absolute(argv0 ? argv0 : "") : path;
}

std::string default_agent_executable(const std::filesystem::path&) {
    const char* local_app_data = std::getenv("LOCALAPPDATA");
    return std::string(local_app_data ? local_app_data : "") + "/Quorvane/quorvane.exe";
}

std::optional<AgentExit> exit_of(int pid) {
    // The owner's open handle keeps the process object, and so its id, alive.
    quorvane::UniqueHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    DWORD code = 0;
    if (!process || !GetExitCodeProcess(process.get(), &code) || code == STILL_ACTIVE) {
        return std::nullopt;
    }
    AgentExit ended;
    ended.code = static_cast<long long>(code);
    return ended;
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
