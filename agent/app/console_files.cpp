#include "console_files.hpp"

#include <fstream>
#include <iterator>

#include "logging.hpp"
#include "path_text.hpp"

namespace quorvane {

namespace {

struct ConsoleFile {
    std::string_view path;  // as served
    std::string_view name;  // in the data directory's console/
    std::string_view content_type;
};

// The whole list: nothing else under console/ is ever served.
constexpr ConsoleFile console_file_list[] = {
    {"/console", "console.html", "text/html; charset=utf-8"},
    {"/console/console.js", "console.js", "text/javascript; charset=utf-8"},
    {"/console/console.css", "console.css", "text/css; charset=utf-8"},
    {"/console/quorvane.js", "quorvane.js", "text/javascript; charset=utf-8"},
};

}  // namespace

std::vector<ServedFile> console_files(const std::filesystem::path& data_dir) {
    std::vector<ServedFile> files;
    std::vector<std::string> missing;
    for (const ConsoleFile& wanted : console_file_list) {
        const std::filesystem::path path = data_dir / "console" / wanted.name;
        std::ifstream file(path, std::ios::binary);
        std::string body{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (!file.is_open() || file.bad()) {
            missing.emplace_back(wanted.name);
            continue;
        }
        files.push_back({std::string(wanted.path), std::string(wanted.content_type),
                         std::move(body), std::string(console_content_policy)});
    }
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        log_warning("The test console is incomplete: cannot read " + names + " in " +
                    utf8_of(data_dir / "console"));
    }
    return files;
}

}  // namespace quorvane
