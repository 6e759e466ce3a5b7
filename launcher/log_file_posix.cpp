#include <cstdlib>
#include <ctime>

#include "log_file.hpp"
#include "log_file_platform.hpp"

namespace quorvane_gui {

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::filesystem::path default_log_file() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::filesystem::path(state) / "quorvane/agent.log";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') {
        return std::filesystem::path(home) / ".local/state/quorvane/agent.log";
    }
    return {};
}

}  // namespace quorvane_gui
