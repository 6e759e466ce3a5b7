// The installed launcher under Wine, in a private X server: it starts the
// installed agent, shows it running, and takes the agent and everything the
// agent started with it when its window is closed, after letting the agent
// end its flash and remove its image, or when it is killed. The uninstaller
// then removes what the installer put there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "files.hpp"
#include "processes.hpp"
#include "pty_board.hpp"
#include "utf8.hpp"
#include "vboard_process.hpp"
#include "wait.hpp"
#include "wine_support.hpp"
#include "wire_texts.hpp"
#include "ws_client.hpp"

// Xlib's macros (None, Bool, Status) clash with GoogleTest's names: last.
#include <X11/Xutil.h>

#include "x11_probe.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using launcher_test::Rgb;

constexpr int agent_port = 8765;  // the launcher always asks for this one
constexpr Rgb running_green{0x4c, 0xaf, 0x50};
constexpr Rgb stopped_red{0xf4, 0x43, 0x36};
constexpr int dot_pixels = 50;  // the 12 px dot has about 110

bool agent_port_free() {
    return loopback_port_free(agent_port);
}

// Wine names each top-level window's class after its program; the launcher
// has helper windows of the same class beside its own.
std::optional<Window> find_window(const std::string& display_name, const std::string& title,
                                  const std::string& res_class) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return std::nullopt;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<Window> found;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            XClassHint hint{};
            const bool named = XFetchName(display, children[i], &name) && name && title == name;
            if (name) XFree(name);
            if (named && XGetClassHint(display, children[i], &hint)) {
                if (hint.res_class && res_class == hint.res_class) found = children[i];
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
            }
        }
        if (children) XFree(children);
    }
    XCloseDisplay(display);
    return found;
}

// The install directory inside the prefix (LOCALAPPDATA\Quorvane).
std::optional<std::filesystem::path> install_dir(const std::filesystem::path& prefix) {
    std::error_code ec;
    for (const auto& user : std::filesystem::directory_iterator(prefix / "drive_c/users", ec)) {
        const auto dir = user.path() / "AppData/Local/Quorvane";
        if (std::filesystem::exists(dir / "quorvane.exe")) return dir;
    }
    return std::nullopt;
}

TEST(WineLauncher, TaskkillOfTheLauncherTakesTheAgentAlong) {
    if (!agent_port_free()) GTEST_SKIP() << "port " << agent_port << " is in use here";
    launcher_test::XServer x_server;
    TempDir dir{"quorvane-wine"};
    const auto prefix = dir / "prefix";
    WineProcess launcher(
        {"--prefix", prefix.string(), "--timeout", "500", "--install", WINDOWS_INSTALLER,
         "--wait-all", "120"},
        {"cmd", "/c", "start", "/wait", R"(%LOCALAPPDATA%\Quorvane\bin\quorvane_gui.exe)"},
        {"DISPLAY=" + x_server.display()});
    auto client = connect_when_listening(agent_port, "127.0.0.1");
    ASSERT_EQ(client->receive(wine_start), greeting) << "the agent did not start";
    ASSERT_EQ(wine_processes_of(prefix, "quorvane.exe --host").size(), 1u);
    // Closed from our side, so that the port's lingering end is not the agent's.
    client.reset();

    // In the running prefix, as a user's Task Manager would.
    Process taskkill({"wine", "taskkill", "/F", "/IM", "quorvane_gui.exe"},
                     {"WINEPREFIX=" + prefix.string(), "WINEDEBUG=-all"});
    EXPECT_EQ(taskkill.wait_exit(wine_start), 0)
        << taskkill.stdout_text() << taskkill.stderr_text();
    EXPECT_TRUE(
        eventually([&] { return wine_processes_of(prefix, "quorvane.exe --host").empty(); }, 30s))
        << "the agent outlived its launcher";
    EXPECT_TRUE(eventually([] { return agent_port_free(); }, 30s));
    EXPECT_TRUE(launcher.wait_exit(wine_start).has_value());
}

TEST(WineLauncher, StartsTheInstalledAgentAndEndsItsProcessTreeWhenClosed) {
    if (!agent_port_free()) GTEST_SKIP() << "port " << agent_port << " is in use here";
    launcher_test::XServer x_server;
    launcher_test::XClient x(x_server.display());
    TempDir dir{"quorvane-wine"};
    TempDir record{"quorvane-avrdude"};
    PtyBoard board;
    const auto prefix = dir / "prefix";

    // The agent's avrdude is a fake that keeps printing progress, with a
    // child of its own: a flash that is still going when the window closes.
    WineProcess launcher(
        {"--prefix", prefix.string(), "--timeout", "500", "--install", WINDOWS_INSTALLER, "--put",
         std::string(WINDOWS_FAKE_AVRDUDE_EXE) +
             R"(=%LOCALAPPDATA%\Quorvane\tools\avrdude\avrdude.exe)",
         "--com", "5=" + board.path(), "--preload", MODEM_LINES_PRELOAD, "--wait-all", "120"},
        {"cmd", "/c", "start", "/wait", R"(%LOCALAPPDATA%\Quorvane\bin\quorvane_gui.exe)"},
        {"DISPLAY=" + x_server.display(), "FAKE_AVRDUDE_RECORD=" + windows_path(record.path()),
         "FAKE_AVRDUDE_HANG=1", "FAKE_AVRDUDE_PROGRESS_SECONDS=400"});

    // The X window first found for it did not stay the launcher's window
    // (Wine can replace it, as when a window's style changes): look it up
    // again for every use.
    const auto window = [&] {
        return find_window(x_server.display(), "Quorvane", "quorvane_gui.exe");
    };
    ASSERT_TRUE(eventually([&] { return window().has_value(); }, wine_start))
        << "no launcher window";
    const auto installed = install_dir(prefix);
    ASSERT_TRUE(installed) << "nothing installed under LOCALAPPDATA";

    SCOPED_TRACE("running");
    EXPECT_TRUE(eventually(
        [&] {
            const auto shown = window();
            return shown && x.capture(*shown).count(running_green) >= dot_pixels;
        },
        60s))
        << "the window does not show the agent running";
    const std::string agent_command = R"(AppData\Local\Quorvane\quorvane.exe --host localhost)"
                                      " --port " +
                                      std::to_string(agent_port);
    EXPECT_EQ(wine_processes_of(prefix, agent_command).size(), 1u)
        << "the launcher did not start the installed agent";
    auto client = connect_when_listening(agent_port, "127.0.0.1");
    ASSERT_EQ(client->receive(30s), greeting);

    SCOPED_TRACE("a flash in progress");
    client->send(R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": "COM5"})");
    ASSERT_NE(board.read_until("v\n", 60s), "");
    board.write(version_1100);
    ASSERT_EQ(client->receive(30s), connected_on("COM5"));
    ASSERT_EQ(client->receive(30s), status("flashed"));
    // An image of the frontend's own, which lives in a directory of the
    // flash's until the flash ends.
    client->send(R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}, )"
                 R"("execution_mode": "accelerate", "hex": )"
                 R"(":100000000C9434000C943E000C943E000C943E0082\n:00000001FF\n"})");
    ASSERT_TRUE(
        eventually([&] { return wine_processes_of(prefix, "avrdude.exe").size() == 2; }, 60s))
        << "the fake avrdude and its child are not both running";
    std::optional<std::string> image;
    ASSERT_TRUE(eventually([&] { return (image = read_file(record / "image_path")).has_value(); }));
    const auto image_dir = unix_path(prefix, output_lines(*image).at(0)).parent_path();
    ASSERT_TRUE(std::filesystem::is_directory(image_dir)) << *image;

    SCOPED_TRACE("window closed");
    const auto shown = window();
    ASSERT_TRUE(shown) << "the launcher window has gone";
    x.send_delete_window(*shown);
    EXPECT_TRUE(eventually(
        [&] {
            return wine_processes_of(prefix, "quorvane.exe --host").empty() &&
                   wine_processes_of(prefix, "avrdude.exe").empty();
        },
        30s))
        << "the agent or a process it started outlived the window";
    // Asked to end first, the agent ended its flash itself.
    EXPECT_FALSE(std::filesystem::exists(image_dir)) << "the flash's image was left behind";
    ASSERT_EQ(launcher.wait_exit(wine_start), 0) << launcher.stderr_text();

    SCOPED_TRACE("uninstalled");
    const auto removed =
        run_under_wine({"--prefix", prefix.string(), "--timeout", "300", "--wait-all", "120"},
                       {"cmd", "/c", R"(%LOCALAPPDATA%\Quorvane\uninstall.exe)", "/S"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(std::filesystem::exists(*installed)) << installed->string();
}

// Whether a shortcut (.lnk) holds `utf8` as one of its counted UTF-16
// strings (as its working directory is kept): the count before it is its
// length, or one more where the terminating NUL is counted too (Wine).
bool lnk_holds_string(const std::string& lnk, const std::string& utf8) {
    std::string wide;
    std::size_t length = 0;
    for (std::size_t pos = 0; pos < utf8.size(); ++length) {
        const char32_t c = next_code_point(utf8, pos);
        wide.push_back(static_cast<char>(c & 0xff));
        wide.push_back(static_cast<char>(c >> 8));
    }
    for (std::size_t at = lnk.find(wide); at != std::string::npos; at = lnk.find(wide, at + 1)) {
        if (at < 2) continue;
        const auto count = static_cast<unsigned char>(lnk[at - 2]) +
                           256u * static_cast<unsigned char>(lnk[at - 1]);
        if (count == length || count == length + 1) return true;
    }
    return false;
}

// A folder's entry whatever the case of its name (Wine's Startup folder is
// "StartUp").
std::filesystem::path entry_in(const std::filesystem::path& dir, const std::string& name) {
    const auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (lower(entry.path().filename().string()) == lower(name)) return entry.path();
    }
    return dir / name;
}

bool readable(const std::string& text) {
    return text.find("\xEF\xBF\xBD") == std::string::npos && text.find("Ã") == std::string::npos;
}

struct ProfileCase {
    const char* name;
    const char* user;      // the Windows user, and the name of their profile folder
    const char* language;  // the locale Wine takes its language from
    // Built for the test when the machine may not have it.
    bool build_locale;
    const char* file_not_found;  // the system's text for a missing file, in that language
};

void PrintTo(const ProfileCase& c, std::ostream* out) {
    *out << c.name;
}

class WineProfile : public ::testing::TestWithParam<ProfileCase> {};

// A user whose name has an accent, a space or a letter outside the ANSI code
// page: the installed launcher starts
// the agent, both kinds of flash run the real avrdude on a virtual board, a
// system message in the user's language reaches the window and the
// frontend intact, and uninstalling while everything runs leaves nothing.
TEST_P(WineProfile, InstalledProgramsWorkInTheUsersOwnFolderAndLanguage) {
    const ProfileCase& c = GetParam();
    if (!agent_port_free()) GTEST_SKIP() << "port " << agent_port << " is in use here";
    launcher_test::XServer x_server;
    launcher_test::XClient x(x_server.display());
    TempDir dir{"quorvane-wine"};
    VboardProcess board{FIRMWARE_HEX};
    const auto prefix = dir / "prefix";
    // Wine names the profile after USER, read in the locale's character set,
    // and speaks the locale's language: a locale the system lacks would
    // leave it plain ASCII.
    std::vector<std::string> env{"USER=" + std::string(c.user),
                                 "LANG=" + std::string(c.language),
                                 "LC_ALL=",
                                 "LC_CTYPE=",
                                 "LC_MESSAGES=",
                                 "DISPLAY=" + x_server.display()};
    if (c.build_locale) {
        std::filesystem::create_directory(dir / "locale");
        const auto built = run_program({"localedef", "-i", std::string(c.language).substr(0, 5),
                                        "-f", "UTF-8", (dir / "locale" / c.language).string()},
                                       60s);
        ASSERT_TRUE(std::filesystem::exists(dir / "locale" / c.language)) << built.err;
        env.push_back("LOCPATH=" + (dir / "locale").string());
    }
    const std::string profile = std::string(R"(C:\users\)") + c.user;
    const std::string gui = profile + R"(\AppData\Local\Quorvane\bin\quorvane_gui.exe)";
    const auto window = [&] {
        return find_window(x_server.display(), "Quorvane", "quorvane_gui.exe");
    };

    SCOPED_TRACE("installed, the agent missing");
    // The launcher says why it cannot start the agent, naming it by its path.
    const auto installing = run_under_wine(
        {"--prefix", prefix.string(), "--timeout", "300", "--install", WINDOWS_INSTALLER},
        {"cmd", "/c", "exit", "0"}, env);
    ASSERT_EQ(installing.status, 0) << installing.err;
    const auto home = prefix / "drive_c/users" / c.user;
    const auto quorvane_dir = home / "AppData/Local/Quorvane";
    ASSERT_EQ(install_dir(prefix), quorvane_dir) << "not installed in the user's folder";
    std::filesystem::rename(quorvane_dir / "quorvane.exe", quorvane_dir / "quorvane.off");
    {
        // A window program has no standard error of its own: cmd gives it a
        // file. The script is read in the code page, so it names the
        // launcher through the variable.
        std::ofstream(dir / "launch.cmd")
            << R"(@"%LOCALAPPDATA%\Quorvane\bin\quorvane_gui.exe" 2>")"
            << windows_path(dir / "launcher.txt") << "\"\r\n";
        WineProcess launcher({"--prefix", prefix.string(), "--timeout", "300"},
                             {"cmd", "/c", windows_path(dir / "launch.cmd")}, env);
        ASSERT_TRUE(eventually([&] { return window().has_value(); }, wine_start))
            << "no launcher window";
        // The window says the same as the launcher's error output, which
        // is written when the launcher fails to start the agent.
        std::string said;
        EXPECT_TRUE(eventually(
            [&] { return !(said = read_file(dir / "launcher.txt").value_or("")).empty(); }, 60s));
        EXPECT_NE(
            said.find(profile + R"(\AppData\Local/Quorvane/quorvane.exe: )" + c.file_not_found),
            std::string::npos)
            << said;
        EXPECT_TRUE(readable(said)) << said;
        EXPECT_TRUE(eventually(
            [&] {
                const auto shown = window();
                return shown && x.capture(*shown).count(stopped_red) >= dot_pixels;
            },
            10s));
        const auto shown = window();
        ASSERT_TRUE(shown) << "the launcher window has gone";
        x.send_delete_window(*shown);
        ASSERT_EQ(launcher.wait_exit(wine_start), 0);
    }
    std::filesystem::rename(quorvane_dir / "quorvane.off", quorvane_dir / "quorvane.exe");

    SCOPED_TRACE("shortcuts");
    const auto programs = home / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs";
    const auto startup = entry_in(programs, "Startup");
    for (const auto& shortcut : {programs / "Quorvane/Quorvane.lnk", startup / "Quorvane.lnk"}) {
        const auto lnk = read_file(shortcut);
        ASSERT_TRUE(lnk) << shortcut << " is missing";
        EXPECT_TRUE(lnk_holds_string(*lnk, profile + R"(\AppData\Local\Quorvane)"))
            << shortcut << " does not start in the install folder";
    }

    SCOPED_TRACE("running");
    WineProcess launcher(
        {"--prefix", prefix.string(), "--timeout", "500", "--com", "5=" + board.link(), "--preload",
         MODEM_LINES_PRELOAD, "--wait-all", "120"},
        {gui}, env);
    ASSERT_TRUE(eventually(
        [&] {
            const auto shown = window();
            return shown && x.capture(*shown).count(running_green) >= dot_pixels;
        },
        wine_start))
        << "the window does not show the agent running";
    auto client = connect_when_listening(agent_port, "127.0.0.1");
    ASSERT_EQ(client->receive(30s), greeting);
    const auto next = [&] { return client->receive(60s).value_or("(nothing)"); };
    client->send(R"({"type": "features", "content": ["reasons"]})");
    ASSERT_EQ(next(), R"({"type": "features", "content": ["reasons"]})");
    client->send(R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": "COM5"})");
    ASSERT_EQ(next(), connected_on("COM5")) << com_port_chain(prefix, 5);
    ASSERT_EQ(next(), status("flashed"));

    const auto flash = [&](const std::string& request) {
        client->send(request);
        std::string reply = next();
        if (reply == status("reconnecting")) reply = next();
        return reply;
    };
    SCOPED_TRACE("the bundled firmware, by the real avrdude");
    EXPECT_EQ(flash(R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}})"),
              flash_success);
    EXPECT_EQ(next(), status("connected"));
    EXPECT_EQ(next(), status("flashed"));

    SCOPED_TRACE("an image sent as text, by the real avrdude");
    const auto hex = read_file(FIRMWARE_HEX);
    ASSERT_TRUE(hex);
    std::string escaped;
    for (const char ch : *hex) {
        escaped += ch == '\n'   ? std::string("\\n")
                   : ch == '\r' ? std::string("\\r")
                                : std::string(1, ch);
    }
    EXPECT_EQ(flash(R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}, )"
                    R"("execution_mode": "accelerate", "programmer": "v1", "hex": ")" +
                    escaped + R"("})"),
              flash_success);
    EXPECT_EQ(next(), status("connected"));
    EXPECT_EQ(next(), status("flashed"));

    SCOPED_TRACE("a system message for the frontend");
    const auto avrdude = quorvane_dir / "tools/avrdude/avrdude.exe";
    std::filesystem::rename(avrdude, avrdude.string() + ".off");
    const std::string failed =
        flash(R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}})");
    std::filesystem::rename(avrdude.string() + ".off", avrdude);
    const auto answer = nlohmann::json::parse(failed, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.value("content", "") == "fail" &&
                answer.contains("reason") && answer["reason"].is_string())
        << failed;
    const std::string reason = answer["reason"];
    EXPECT_NE(reason.find(profile + R"(\AppData\Local/Quorvane/tools/avrdude/avrdude.exe: )" +
                          c.file_not_found),
              std::string::npos)
        << reason;
    EXPECT_TRUE(readable(reason)) << reason;

    SCOPED_TRACE("uninstalled while running");
    const auto removed =
        run_under_wine({"--prefix", prefix.string(), "--timeout", "300", "--wait-all", "120"},
                       {profile + R"(\AppData\Local\Quorvane\uninstall.exe)", "/S"}, env);
    EXPECT_EQ(removed.status, 0) << removed.err;
    // Closed, not killed along with Wine at the uninstaller's end.
    EXPECT_EQ(launcher.wait_exit(wine_start), 0) << launcher.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(quorvane_dir)) << "left behind";
    EXPECT_FALSE(std::filesystem::exists(programs / "Quorvane"));
    EXPECT_FALSE(std::filesystem::exists(startup / "Quorvane.lnk"));
}

INSTANTIATE_TEST_SUITE_P(Users, WineProfile,
                         ::testing::Values(ProfileCase{"AccentedPortuguese", "João", "pt_BR.UTF-8",
                                                       true, "Arquivo não encontrado."},
                                           ProfileCase{"WithSpace", "Ana Maria", "C.UTF-8", false,
                                                       "File not found."},
                                           // Outside the ANSI code page (1252) that avrdude reads
                                           // its command line in.
                                           ProfileCase{"OutsideTheCodePage", "Łukasz", "C.UTF-8",
                                                       false, "File not found."}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorvane::testing
