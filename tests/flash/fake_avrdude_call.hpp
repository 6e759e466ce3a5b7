#pragma once

// What both fake avrdudes (POSIX and Windows) record of how they were
// called: "args" (one argument a line), "image_path" and "image" (a copy of
// the file given with -U flash:w:<file>:i).
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace quorvane::testing {

// `also` sees the image's path, for what one platform records besides.
inline void record_call(const std::filesystem::path& dir, int argc, char** argv,
                        const std::function<void(const std::string&)>& also = {}) {
    std::ofstream args(dir / "args.partial", std::ios::binary);
    for (int i = 1; i < argc; ++i) args << argv[i] << '\n';
    args.close();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("flash:w:", 0) != 0 || arg.size() < 10) continue;
        const std::string path = arg.substr(8, arg.size() - 10);
        std::ofstream(dir / "image_path", std::ios::binary) << path;
        std::ifstream image(path, std::ios::binary);
        if (image) {
            std::ostringstream bytes;
            bytes << image.rdbuf();
            std::ofstream(dir / "image", std::ios::binary) << bytes.str();
        }
        if (also) also(path);
    }
    // Appears whole: a test that sees "args" sees everything else too.
    std::filesystem::rename(dir / "args.partial", dir / "args");
}

}  // namespace quorvane::testing
