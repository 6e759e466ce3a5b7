#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <random>
#include <stdexcept>

#include "avrdude.hpp"
#include "install_dir.hpp"
#include "temp_dirs.hpp"
#include "text_windows.hpp"

namespace quorvane {

// The installer puts avrdude beside the agent; no search path is involved
// on Windows.
std::string avrdude_location() {
    const auto avrdude = installed_file(INSTALLED_AVRDUDE);
    if (!avrdude) throw std::runtime_error("LOCALAPPDATA is not set");
    return narrow(avrdude->wstring());
}

std::filesystem::path make_private_temp_dir() {
    // The user's temporary directory is already closed to other users; a
    // random name that must not exist yet keeps two flashes apart.
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = base / (temp_dir_name_start() + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) return candidate;
    }
    throw std::runtime_error("cannot create a temporary directory in " + base.string());
}

}  // namespace quorvane
