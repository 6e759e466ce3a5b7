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

#include <optional>
#include <string>
#include <vector>

#include "files.hpp"
#include "processes.hpp"
#include "pty_board.hpp"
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
constexpr int dot_pixels = 50;  // the 12 px dot has about 110

bool agent_port_free() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(agent_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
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
    const std::string agent_command = R"(AppData\Local/Quorvane/quorvane.exe --host localhost)"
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

}  // namespace
}  // namespace quorvane::testing
