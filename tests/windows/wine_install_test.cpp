// The installer under Wine as a classroom's IT helper uses it: into a folder
// of their choosing, then upgraded over a running copy, silently and by
// hand; the launcher of that folder starts its own agent, a second start
// only shows the first, and a killed agent is started again.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "files.hpp"
#include "processes.hpp"
#include "quorvane_version.hpp"
#include "wait.hpp"
#include "wine_support.hpp"

// Xlib's macros clash with GoogleTest's names: last.
#include "x11_probe.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string FOLDER = R"(C:\Outros\Quorvane)";
const std::string LAUNCHER = FOLDER + R"(\bin\quorvane_gui.exe)";
const std::string UNINSTALL_KEY =
    R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvane)";

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string utf16(const std::string& ascii) {
    std::string out;
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// The value of `key` in an executable's version information (plain ASCII
// text), as Explorer reads it; empty when there is none.
std::string version_value(const std::string& exe, const std::string& key) {
    const std::string name = utf16(key) + std::string(2, '\0');
    auto at = exe.find(name);
    if (at == std::string::npos) return "";
    at += name.size();
    while (at + 1 < exe.size() && exe[at] == '\0' && exe[at + 1] == '\0') at += 2;
    std::string value;
    for (; at + 1 < exe.size() && !(exe[at] == '\0' && exe[at + 1] == '\0'); at += 2) {
        value += exe[at];
    }
    return value;
}

// Wine programs started in the running prefix, as a user's double click
// would: the prefix's Wine server is shared, and the test ends them.
std::unique_ptr<Process> wine_in(const fs::path& prefix, const std::vector<std::string>& program,
                                 const std::string& display) {
    std::vector<std::string> argv{"wine"};
    argv.insert(argv.end(), program.begin(), program.end());
    return std::make_unique<Process>(
        argv, std::vector<std::string>{"WINEPREFIX=" + prefix.string(), "WINEDEBUG=-all",
                                       "DISPLAY=" + display});
}

std::string reg_query(const fs::path& prefix, const std::string& display) {
    auto reg = wine_in(prefix, {"reg", "query", UNINSTALL_KEY}, display);
    EXPECT_EQ(reg->wait_exit(wine_start), 0) << reg->stderr_text();
    return reg->stdout_text();
}

std::string command_line(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    return text;
}

// Whatever runs in the prefix ends with the test, however it ends.
struct PrefixStopper {
    fs::path prefix;
    ~PrefixStopper() {
        Process stop({"wineserver", "-k"}, {"WINEPREFIX=" + prefix.string()});
        stop.wait_exit(60s);
    }
};

// The Startup folder's shortcut, whatever the case of the folder's name
// (Wine's is "StartUp").
bool startup_shortcut(const fs::path& prefix) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(prefix / "drive_c/users", ec);
         it != fs::end(it); it.increment(ec)) {
        std::string folder = it->path().parent_path().filename().string();
        for (char& c : folder) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (folder == "startup" && it->path().filename() == "Quorvane.lnk") return true;
    }
    return false;
}

std::optional<fs::path> find_under(const fs::path& dir, const std::string& tail) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
        if (it->path().generic_string().ends_with(tail)) return it->path();
    }
    return std::nullopt;
}

TEST(WineInstall, InstallsAnywhereAndUpgradesInPlaceOverARunningCopy) {
    // The launcher always asks for port 8765, in the machine's own network.
    if (!loopback_port_free(8765)) GTEST_SKIP() << "port 8765 is in use here";
    launcher_test::XServer x_server;
    TempDir dir{"quorvane-wine"};
    const auto prefix = dir / "prefix";
    const fs::path installed = prefix / "drive_c/Outros/Quorvane";
    const PrefixStopper stopper{prefix};
    // The prefix is made and the installer run silently into the folder;
    // the prefix's Wine server then goes, and the programs run in a new one.
    const auto setup = run_under_wine(
        {"--prefix", prefix.string(), "--timeout", "300", "--wait-all", "60"},
        {windows_path(WINDOWS_INSTALLER), "/S", "/D=" + FOLDER}, {"DISPLAY=" + x_server.display()});
    ASSERT_EQ(setup.status, 0) << setup.err;
    ASSERT_TRUE(fs::exists(installed / "quorvane.exe")) << "not installed where asked";

    SCOPED_TRACE("version information and icon");
    for (const auto& [exe, description] : {std::pair{"quorvane.exe", "Quorvane Agent"},
                                           std::pair{"bin/quorvane_gui.exe", "Quorvane"}}) {
        const std::string bytes = file_bytes(installed / exe);
        EXPECT_EQ(version_value(bytes, "ProductVersion"), std::string(quorvane_version)) << exe;
        EXPECT_EQ(version_value(bytes, "FileDescription"), description) << exe;
        EXPECT_NE(bytes.find("\x89PNG"), std::string::npos) << exe << " carries no icon";
    }
    const std::string entry = reg_query(prefix, x_server.display());
    for (const std::string& part :
         {"InstallLocation    REG_SZ    " + FOLDER,
          std::string("Publisher    REG_SZ    The quorvane developers"),
          "DisplayVersion    REG_SZ    " + std::string(std::string(quorvane_version)),
          std::string("EstimatedSize    REG_DWORD"),
          std::string("DisplayIcon    REG_SZ    \"") + FOLDER}) {
        EXPECT_NE(entry.find(part), std::string::npos) << part << "\n" << entry;
    }
    for (const char* shortcut :
         {"Programs/Quorvane/Quorvane.lnk", "Programs/Quorvane/Status page.url",
          "Programs/Quorvane/Console.url", "Programs/Quorvane/Uninstall Quorvane.lnk"}) {
        EXPECT_TRUE(find_under(prefix / "drive_c/users", shortcut)) << shortcut;
    }

    SCOPED_TRACE("the folder's own agent");
    auto first = wine_in(prefix, {LAUNCHER}, x_server.display());
    std::vector<pid_t> agents;
    ASSERT_TRUE(eventually(
        [&] { return (agents = wine_processes_of(prefix, "quorvane.exe --host")).size() == 1; },
        wine_start))
        << "no agent started";
    EXPECT_NE(command_line(agents[0]).find(R"(Outros\Quorvane\quorvane.exe)"), std::string::npos)
        << command_line(agents[0]);

    SCOPED_TRACE("a second start");
    auto second = wine_in(prefix, {LAUNCHER}, x_server.display());
    EXPECT_EQ(second->wait_exit(wine_start), 0) << second->stderr_text();
    EXPECT_EQ(wine_processes_of(prefix, "quorvane_gui.exe").size(), 1u) << "a second launcher runs";
    EXPECT_EQ(wine_processes_of(prefix, "quorvane.exe --host"), agents) << "a second agent";

    SCOPED_TRACE("a killed agent");
    // Started again three times within the minute; the fourth end is told.
    const auto kill_agent = [&] {
        auto taskkill =
            wine_in(prefix, {"taskkill", "/F", "/IM", "quorvane.exe"}, x_server.display());
        EXPECT_EQ(taskkill->wait_exit(wine_start), 0) << taskkill->stdout_text();
    };
    for (int restart = 1; restart <= 3; ++restart) {
        kill_agent();
        EXPECT_TRUE(eventually(
            [&] {
                const auto now = wine_processes_of(prefix, "quorvane.exe --host");
                if (now.size() != 1 || now == agents) return false;
                agents = now;
                return true;
            },
            60s))
            << "not started again: " << restart;
    }
    kill_agent();
    const auto log_file =
        find_under(prefix / "drive_c/users", "AppData/Local/Quorvane/logs/agent.log");
    ASSERT_TRUE(log_file) << "no log file";
    std::string log;
    EXPECT_TRUE(eventually(
        [&] {
            log = read_file(*log_file).value_or("");
            return log.find("INFO:quorvane_gui:Told the desktop: Quorvane Agent stopped: ") !=
                   std::string::npos;
        },
        60s))
        << log;
    EXPECT_NE(log.find("INFO:quorvane_gui:In the notification area"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO:quorvane:Quorvane Agent started on localhost:8765"), std::string::npos)
        << log;
    // Wine's taskkill /F ends it with status 0, which alone would read as a
    // normal end.
    EXPECT_EQ(log.find("exited with status 0"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR:quorvane_gui:Quorvane Agent was ended by another program"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Starting the agent again (3 of 3 a minute)"), std::string::npos) << log;
    EXPECT_TRUE(wine_processes_of(prefix, "quorvane.exe --host").empty()) << "a fourth restart";

    SCOPED_TRACE("a silent upgrade over the running copy");
    auto upgrade = wine_in(prefix, {windows_path(UPGRADE_INSTALLER), "/S"}, x_server.display());
    EXPECT_EQ(upgrade->wait_exit(wine_start), 0) << upgrade->stderr_text();
    for (const char* exe : {"quorvane.exe", "bin/quorvane_gui.exe"}) {
        EXPECT_TRUE(file_bytes(installed / exe).ends_with(UPGRADE_MARKER))
            << exe << " is still the old one";
    }
    EXPECT_NE(
        reg_query(prefix, x_server.display()).find("DisplayVersion    REG_SZ    " UPGRADE_VERSION),
        std::string::npos);
    EXPECT_TRUE(eventually([&] { return wine_processes_of(prefix, "quorvane_gui.exe").empty(); }))
        << "the old launcher still runs";
    EXPECT_TRUE(first->wait_exit(30s).has_value());
    EXPECT_TRUE(startup_shortcut(prefix)) << "the Start at login choice was lost";

    SCOPED_TRACE("Start at login switched off");
    // As a user's unticking in an earlier install left it.
    auto off = wine_in(
        prefix,
        {"reg", "add", UNINSTALL_KEY, "/v", "StartAtLogin", "/t", "REG_DWORD", "/d", "0", "/f"},
        x_server.display());
    ASSERT_EQ(off->wait_exit(wine_start), 0) << off->stderr_text();
    auto kept_off = wine_in(prefix, {windows_path(UPGRADE_INSTALLER), "/S"}, x_server.display());
    EXPECT_EQ(kept_off->wait_exit(wine_start), 0) << kept_off->stderr_text();
    EXPECT_FALSE(startup_shortcut(prefix)) << "the Startup shortcut stayed though switched off";

    SCOPED_TRACE("an upgrade by hand over the running copy");
    auto again = wine_in(prefix, {LAUNCHER}, x_server.display());
    ASSERT_TRUE(eventually(
        [&] { return wine_processes_of(prefix, "quorvane.exe --host").size() == 1; }, wine_start));
    const auto old_launchers = wine_processes_of(prefix, "quorvane_gui.exe");
    auto by_hand = wine_in(prefix, {windows_path(UPGRADE_INSTALLER)}, x_server.display());
    // Return on every page: Next, Next, Install, then Finish (which starts it).
    EXPECT_TRUE(eventually(
        [&] {
            Process keys({"/usr/bin/xdotool", "search", "--name",
                          std::string("Quorvane ") + UPGRADE_VERSION + " Setup", "windowfocus",
                          "--sync", "%1", "key", "Return"},
                         {"DISPLAY=" + x_server.display()});
            keys.wait_exit(20s);
            return by_hand->wait_exit(1s).has_value();
        },
        240s))
        << "the installer did not finish";
    EXPECT_EQ(by_hand->wait_exit(1s), 0) << "an error on the way";
    for (const pid_t pid : old_launchers)
        EXPECT_TRUE(process_gone(pid, true)) << "not closed first";
    EXPECT_TRUE(eventually(
        [&] { return wine_processes_of(prefix, "quorvane.exe --host").size() == 1; }, 60s))
        << "the finish page did not start it";
}

}  // namespace
}  // namespace quorvane::testing
