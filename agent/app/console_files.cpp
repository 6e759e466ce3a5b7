/*
 * Reads a fixed list of console files from the data directory into memory and pairs each with its
 * URL path, content type and content policy. The HTML page alone is changed on the way: its
 * markers are replaced by option lists built from BOARD. A file that cannot be read is skipped,
 * and one warning at the end names all of those, so the rest are still returned.
 */
#include "console_files.hpp"

#include <fstream>
#include <iterator>

#include "board_profile.hpp"
#include "logging.hpp"
#include "path_text.hpp"
#include "status_page.hpp"

namespace quorvane {

namespace {

struct ConsoleFile {
    std::string_view path;  // as served
    std::string_view name;  // in the data directory's console/
    std::string_view content_type;
};

// The whole list: nothing else under console/ is ever served.
constexpr ConsoleFile CONSOLE_FILE_LIST[] = {
    {"/console", "console.html", "text/html; charset=utf-8"},
    {"/console/console.js", "console.js", "text/javascript; charset=utf-8"},
    {"/console/console.css", "console.css", "text/css; charset=utf-8"},
    {"/console/quorvane.js", "quorvane.js", "text/javascript; charset=utf-8"},
};

// The board's firmware and bootloaders as the agent knows them, in place of
// their markers in the page.
std::string with_board_options(std::string page) {
    std::string firmware;
    for (const FirmwareEntry& entry : BOARD.firmware) {
        // Escaped once here, for use both inside the quoted attribute and as the visible text.
        const std::string name = html_escape(entry.name);
        firmware += "<option value=\"" + name + "\">" + name + "</option>";
    }
    std::string programmers;
    for (const UploadSpeed& entry : BOARD.upload_speeds) {
        const std::string name = html_escape(entry.programmer);
        // The speed is only part of the label; the option's value is the programmer's name alone.
        programmers += "<option value=\"" + name + "\">" + name + " (" + html_escape(entry.speed) +
                       " baud)</option>";
    }
    for (const auto& [marker, options] :
         {std::pair{std::string_view("<!-- firmware options -->"), firmware},
          std::pair{std::string_view("<!-- programmer options -->"), programmers}}) {
        // Only the first occurrence of a marker is replaced, and a page without it stays as it is.
        if (const auto at = page.find(marker); at != std::string::npos) {
            page.replace(at, marker.size(), options);
        }
    }
    return page;
}

}  // namespace

std::vector<ServedFile> console_files(const std::filesystem::path& data_dir) {
    std::vector<ServedFile> files;
    std::vector<std::string> missing;
    for (const ConsoleFile& wanted : CONSOLE_FILE_LIST) {
        const std::filesystem::path path = data_dir / "console" / wanted.name;
        // Binary mode keeps the bytes as they are on disk, with no line-end conversion on Windows.
        std::ifstream file(path, std::ios::binary);
        std::string body{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        // An empty file that opens is not missing: it is served with an empty body.
        if (!file.is_open() || file.bad()) {
            missing.emplace_back(wanted.name);
            continue;
        }
        if (wanted.name == "console.html") body = with_board_options(std::move(body));
        files.push_back({std::string(wanted.path), std::string(wanted.content_type),
                         std::move(body), std::string(CONSOLE_CONTENT_POLICY)});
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
