#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "avrdude.hpp"
#include "temp_dirs.hpp"

namespace quorvane {

std::string avrdude_location() {
    return "avrdude";
}

std::vector<std::string> avrdude_setup_arguments() {
    return {};
}

std::string avrdude_file_argument(const std::filesystem::path& file) {
    return file.string();
}

// Already the bytes UTF-8 text is made of, or bytes the cleaning of every
// outside text replaces.
std::string avrdude_output_text(std::string_view output) {
    return std::string(output);
}

std::filesystem::path make_private_temp_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (temp_dir_name_start() + "XXXXXX")).string();
    // mkdtemp creates it with mode 0700 in one step: no moment where another
    // user could look in or plant a file.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot create a temporary directory");
    }
    return pattern;
}

std::string avrdude_ended_by_signal(int signal) {
    const char* name = ::sigabbrev_np(signal);
    const char* description = ::sigdescr_np(signal);
    const std::string which = "signal " + std::to_string(signal) +
                              (name ? std::string(", SIG") + name : std::string()) +
                              (description ? std::string(": ") + description : std::string());
    switch (signal) {
        case SIGSEGV:
        case SIGBUS:
        case SIGILL:
        case SIGFPE:
        case SIGABRT:
            return "avrdude crashed (" + which + ") before it finished";
        default:
            return "avrdude was ended by another program (" + which + ") before it finished";
    }
}

}  // namespace quorvane
