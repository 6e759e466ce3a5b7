/*
 * Scans one folder for directories whose names carry the id of a process that no longer runs, and
 * hands each to the platform's removal, which decides whether it goes. temp_dir_name_start and
 * maker_of must keep to the same name format.
 */
#include "temp_dirs.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "logging.hpp"
#include "path_text.hpp"

namespace quorvane {

namespace {

constexpr std::string_view PREFIX = "quorvane-flash-";

// The agent's process id in a name PREFIX<pid>-<anything>.
std::optional<long> maker_of(std::string_view name) {
    if (!name.starts_with(PREFIX)) return std::nullopt;
    name.remove_prefix(PREFIX.size());
    long pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The id must be positive and followed by a hyphen: "quorvane-flash-412-x" gives 412, while
    // "quorvane-flash-412" and "quorvane-flash-0-x" give none.
    if (error != std::errc() || end == name.data() || pid <= 0 ||
        end == name.data() + name.size() || *end != '-') {
        return std::nullopt;
    }
    return pid;
}

}  // namespace

std::string temp_dir_name_start() {
    return std::string(PREFIX) + std::to_string(this_process_id()) + "-";
}

int remove_leftover_temp_dirs(const std::filesystem::path& base) {
    int removed = 0;
    std::error_code ec;
    // Errors land in ec instead of throwing: an unreadable base gives 0, and a failure midway ends
    // the walk with the count so far.
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::filesystem::path path = it->path();
        const auto pid = maker_of(utf8_of(path.filename()));
        if (!pid || process_runs(*pid)) continue;
        if (remove_if_own_leftover(path)) {
            log_debug("Removed the leftover " + utf8_of(path));
            ++removed;
        } else {
            log_debug("Left " + utf8_of(path) + ": not plainly a leftover of ours");
        }
    }
    return removed;
}

}  // namespace quorvane
