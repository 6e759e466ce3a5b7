#include <ctime>

#include "environment.hpp"
#include "log_file.hpp"
#include "log_file_platform.hpp"
#include "path_text.hpp"

namespace quorvane_gui {

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::filesystem::path default_log_file() {
    // The user's name in it may hold any character.
    const auto base = quorvane::environment_variable("LOCALAPPDATA");
    if (!base || base->empty()) return {};
    return quorvane::path_from_utf8(*base + "/Quorvane/logs/agent.log");
}

}  // namespace quorvane_gui
