#pragma once

// The test console at /console: a page of the agent's own, built on the
// JavaScript client, that tries every request of the protocol. Its files
// live in the data directory's console/ and are read once, at start.

#include <filesystem>
#include <string_view>
#include <vector>

#include "served_page.hpp"

namespace quorvane {

// What the console may do in a browser: run its own scripts and styles,
// talk to the agent it came from, read the .hex file the user picks; no
// inline script or style, nothing from elsewhere, and no page may frame it.
inline constexpr std::string_view CONSOLE_CONTENT_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The console's files from `data_dir`/console, at their fixed paths. A file
// that cannot be read is left out (and logged), so its path answers 404.
std::vector<ServedFile> console_files(const std::filesystem::path& data_dir);

}  // namespace quorvane
