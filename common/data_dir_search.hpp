#pragma once

// Finding a program's data directory from where its executable is.

#include <filesystem>
#include <initializer_list>

namespace quorvane {

// The first of `candidates` (relative to the directory of the executable at
// `exe_path`; empty for that directory itself) that holds `marker`, made
// plain; when none does, the first candidate, so that errors name the usual
// place. The build tree and an
// installed tree both keep the data at ../share/quorvane from the
// executable; a flat layout keeps it beside the executable.
std::filesystem::path find_data_dir(const std::filesystem::path& exe_path,
                                    std::initializer_list<std::filesystem::path> candidates,
                                    const std::filesystem::path& marker);

}  // namespace quorvane
