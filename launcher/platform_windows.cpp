#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>

#include "executable_path.hpp"
#include "install_dir.hpp"
#include "platform.hpp"
#include "text_windows.hpp"

namespace quorvane_gui {

std::filesystem::path executable_path(const char* argv0) {
    const auto path = quorvane::executable_path();
    return path.empty() ? std::filesystem::absolute(argv0 ? argv0 : "") : path;
}

std::string default_agent_executable(const std::filesystem::path&) {
    const auto agent = quorvane::installed_file(quorvane::INSTALLED_AGENT);
    // Without it, a name that fails to start says where the agent belongs.
    if (!agent) return "%LOCALAPPDATA%/Quorvane/quorvane.exe";
    return quorvane::narrow(agent->wstring());
}

std::string signal_name(int) {
    return "";
}

std::string system_description() {
    // GetVersionEx answers what the program's manifest allows; the kernel's
    // own answer is the real one.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    const auto get_version = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    if (!get_version || get_version(&info) != 0) return "Windows";
    return "Windows " + std::to_string(info.dwMajorVersion) + "." +
           std::to_string(info.dwMinorVersion) + " build " + std::to_string(info.dwBuildNumber);
}

bool open_with_desktop(const std::string& target) {
    const std::wstring wide = quorvane::widen(target);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

}  // namespace quorvane_gui
