#pragma once

// What the fake avrdude (tests/flash/fake_avrdude.cpp) records.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "files.hpp"
#include "wait.hpp"

namespace quorvane::testing {

// The pids a hanging fake avrdude and its child write to `record`/pids,
// waiting for them to appear; none when they do not.
inline std::optional<std::pair<pid_t, pid_t>> fake_avrdude_pids(
    const std::filesystem::path& record) {
    std::optional<std::string> text;
    if (!eventually([&] { return (text = read_file(record / "pids")).has_value(); })) {
        return std::nullopt;
    }
    std::pair<pid_t, pid_t> pids{0, 0};
    std::istringstream(*text) >> pids.first >> pids.second;
    return pids;
}

}  // namespace quorvane::testing
