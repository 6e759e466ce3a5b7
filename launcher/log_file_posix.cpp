#include <cstdlib>
#include <ctime>

#include "log_file.hpp"
#include "log_file_platform.hpp"

namespace quorvane_gui {

std::tm local_time(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    return local;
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
