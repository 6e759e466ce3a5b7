#pragma once

// The private temporary directories that hold a frontend's image while
// avrdude writes it. Each is named after the agent that made it, so that
// one left behind by an agent that no longer runs (killed outright, or the
// machine lost power) can be told from one in use and removed.

#include <filesystem>
#include <string>

namespace quorvane {

// Removes from `base` the directories named as ours whose agent no longer
// runs and that belong to the current user; anything else stays, and what
// cannot be removed is left. Returns how many were removed.
int remove_leftover_temp_dirs(const std::filesystem::path& base);

// How the names of this agent's directories start.
std::string temp_dir_name_start();

// Platform parts.
long this_process_id();
// Whether a process with that id runs (in doubt, it does).
bool process_runs(long pid);
// A directory of the current user's, not a link to one.
bool own_directory(const std::filesystem::path& path);

}  // namespace quorvane
