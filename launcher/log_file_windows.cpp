#include <ctime>

#include "environment.hpp"
#include "log_file.hpp"
#include "log_file_platform.hpp"
#include "path_text.hpp"

namespace quorvane_gui {

std::tm local_time(std::time_t time) {
    std::tm local{};
    localtime_s(&local, &time);
    return local;
}

std::filesystem::path default_log_file() {
    // The user's name in it may hold any character.
    const auto base = quorvane::environment_variable("LOCALAPPDATA");
    if (!base || base->empty()) return {};
    return quorvane::path_from_utf8(*base + "/Quorvane/logs/agent.log");
}

}  // namespace quorvane_gui
