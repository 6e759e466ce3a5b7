#pragma once

// The private temporary directories that hold a frontend's image while
// avrdude writes it. Each is named after the agent that made it, so that
// one left behind by an agent that no longer runs (killed outright, or the
// machine lost power) can be told from one in use and removed.

#include <filesystem>
#include <string>

namespace quorvane {

// The one file the agent writes into such a directory: a frontend's image.
inline constexpr const char* temp_image_name = "accelerate.hex";

// Removes from `base` the directories named as ours whose agent no longer
// runs, but only those that are plainly what an agent left: a directory of
// the current user's (no link, no junction) holding nothing but its image
// file. The temporary folder may be shared, and a name is easily given to
// someone else's folder, so anything else stays, and nothing inside is
// followed. Returns how many were removed.
int remove_leftover_temp_dirs(const std::filesystem::path& base);

// How the names of this agent's directories start.
std::string temp_dir_name_start();

// Platform parts.
long this_process_id();
// Whether a process with that id runs (in doubt, it does).
bool process_runs(long pid);
// Removes `path` when it is a directory of the current user's, not a link
// or junction, that holds at most a regular file named temp_image_name;
// true when it was removed.
bool remove_if_own_leftover(const std::filesystem::path& path);

}  // namespace quorvane
