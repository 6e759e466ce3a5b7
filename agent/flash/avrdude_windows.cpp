#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "avrdude.hpp"
#include "install_dir.hpp"
#include "path_text.hpp"
#include "temp_dirs.hpp"
#include "text_windows.hpp"

namespace quorvane {

namespace {

// Whether a narrow program gets this text as it is: the system hands a
// narrow main() its command line in the ANSI code page, putting a look-alike
// ("a" for "ą") or "?" where a character has no place in it.
bool fits_ansi_code_page(std::wstring_view text) {
    if (GetACP() == CP_UTF8) return true;
    BOOL lossy = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0, nullptr, &lossy);
    return n > 0 && !lossy;
}

std::wstring short_path(const std::wstring& path) {
    const DWORD size = GetShortPathNameW(path.c_str(), nullptr, 0);
    if (size == 0) return path;
    std::wstring result(size, L'\0');
    const DWORD n = GetShortPathNameW(path.c_str(), result.data(), size);
    if (n == 0 || n >= size) return path;
    result.resize(n);
    return result;
}

}  // namespace

// The installer puts avrdude beside the agent; no search path is involved
// on Windows.
std::string avrdude_location() {
    const auto avrdude = installed_file(INSTALLED_AVRDUDE);
    if (!avrdude) throw std::runtime_error("LOCALAPPDATA is not set");
    return utf8_of(*avrdude);
}

// avrdude finds its configuration beside itself through the narrow name of
// its own program, which loses a folder name that does not fit the ANSI
// code page: it is then told where the configuration is.
std::vector<std::string> avrdude_setup_arguments() {
    const auto avrdude = installed_file(INSTALLED_AVRDUDE);
    if (!avrdude || fits_ansi_code_page(avrdude->wstring())) return {};
    return {"-C", avrdude_file_argument(avrdude->parent_path() / "avrdude.conf")};
}

// avrdude (a narrow program) opens the file by the name it was given in the
// ANSI code page. A user's folder whose name does not fit it is named by
// its short form, which the system makes of characters that do; the file's
// own name is ours and plain.
std::string avrdude_file_argument(const std::filesystem::path& file) {
    std::wstring wide = file.wstring();
    if (!fits_ansi_code_page(wide)) {
        wide = short_path(file.parent_path().wstring()) + L"\\" + file.filename().wstring();
    }
    std::replace(wide.begin(), wide.end(), L'\\', L'/');
    return narrow(wide);
}

// avrdude writes what its narrow system calls give it (file names, the
// system's error texts) unchanged into its pipe: bytes in the ANSI code
// page. The console's code page plays no part, since nothing is written to
// a console.
std::string avrdude_output_text(std::string_view output) {
    if (output.empty()) return {};
    const int size = static_cast<int>(output.size());
    const int n = MultiByteToWideChar(CP_ACP, 0, output.data(), size, nullptr, 0);
    if (n <= 0) return std::string(output);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, output.data(), size, wide.data(), n);
    return narrow(wide);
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
    throw std::runtime_error("cannot create a temporary directory in " + utf8_of(base));
}

// Windows ends a program with an exit code, never a signal.
std::string avrdude_ended_by_signal(int signal) {
    return "avrdude was ended (" + std::to_string(signal) + ") before it finished";
}

}  // namespace quorvane
