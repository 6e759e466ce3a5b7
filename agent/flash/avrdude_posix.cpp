#include <stdlib.h>

#include <cerrno>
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

}  // namespace quorvane
