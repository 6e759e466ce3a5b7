// The Windows build's programs under Wine, seen from outside: the agent
// greets frontends on both loopback addresses, lists a COM port and talks to
// a board on it. Each run gets a Wine prefix of its own (wine_run.sh).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "files.hpp"
#include "http_handshake.hpp"
#include "loopback_listener.hpp"
#include "processes.hpp"
#include "pty_board.hpp"
#include "wait.hpp"
#include "wine_support.hpp"
#include "wire_texts.hpp"
#include "ws_client.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

std::string windows_agent() {
    return WINDOWS_AGENT_EXE;
}

TEST(WineAgent, GreetsFrontendsOnBothLoopbackAddresses) {
    ASSERT_TRUE(std::filesystem::exists(windows_agent())) << "run make windows first";
    const int port = free_port();
    WineProcess agent({"--timeout", "300"}, {windows_agent(), "--port", std::to_string(port)});
    for (const std::string host : {"127.0.0.1", "::1"}) {
        auto client = connect_when_listening(port, host);
        EXPECT_EQ(client->receive(30s), greeting) << host;
    }
}

// Who is served, as far as Wine can show it: a Windows program of the
// agent's own user is found at the other end of its connection and served.
// A native program is no process Wine can place, and Wine names no owner of
// a listening socket: a native client is refused, as any peer whose owner
// cannot be found is, and so is every page from a loopback port, even the
// agent's own port under another name: those are told so in a close frame.
TEST(WineAgent, ServesTheWindowsProgramsOfItsOwnUserOnly) {
    const TempDir dir{"quorvane-wine"};
    const std::string prefix = (dir / "prefix").string();
    const std::vector<std::string> checked{"QUORVANE_ALLOW_OTHER_USERS=0"};
    const int port = free_port();
    const std::string number = std::to_string(port);
    WineProcess agent({"--prefix", prefix, "--timeout", "300"}, {windows_agent(), "--port", number},
                      checked);
    Handshake native{0, std::nullopt, {}};
    ASSERT_TRUE(eventually(
        [&] {
            try {
                native = handshake(port, "localhost:" + number, std::nullopt);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        wine_start));
    EXPECT_EQ(native.status, 403);
    EXPECT_EQ(native.body, "Forbidden: this agent serves only the user who started it.\n");

    const LoopbackListener native_page;
    const std::string own_port_page = "http://127.0.0.1:" + number;
    const auto probe = run_under_wine(
        {"--prefix", prefix, "--timeout", "120"},
        {WINDOWS_HANDSHAKE_PROBE_EXE, number, "-", own_port_page, native_page.origin()}, checked);
    const auto lines = output_lines(probe.out);
    ASSERT_GE(lines.size(), 3u) << probe.out << probe.err;
    const std::string not_own_page =
        "closed 4003 this page is not served by the agent's user; that user can allow its origin "
        "with --allow-origin";
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"101 " + greeting, not_own_page, not_own_page}))
        << probe.out << probe.err;
    // The reasons, as the status page shows the agent's log.
    const std::vector<std::string> reasons(lines.begin() + 3, lines.end());
    const auto said = [&](const std::string& text) {
        return std::any_of(reasons.begin(), reasons.end(),
                           [&](const std::string& line) { return line.starts_with(text); });
    };
    EXPECT_TRUE(said("Refused a connection whose user could not be found")) << probe.out;
    for (const std::string& origin : {own_port_page, native_page.origin()}) {
        const std::string port_of = origin.substr(origin.rfind(':') + 1);
        EXPECT_TRUE(said("Refused a connection from origin " + origin + ": the program on port " +
                         port_of + " belongs to an account that could not be found"))
            << probe.out;
    }
}

TEST(WineInstaller, InstallsTheAgentWhereTheLauncherStartsIt) {
    ASSERT_TRUE(std::filesystem::exists(WINDOWS_INSTALLER)) << "run make windows-installer first";
    const int port = free_port();
    WineProcess agent(
        {"--timeout", "300", "--install", WINDOWS_INSTALLER},
        {"cmd", "/c", "%LOCALAPPDATA%\\Quorvane\\quorvane.exe", "--port", std::to_string(port)});
    auto client = connect_when_listening(port, "::1");
    EXPECT_EQ(client->receive(30s), greeting);
}

// The uninstaller ends what runs from its own folder, and nothing else: an
// agent installed elsewhere (which could as well be another tool's avrdude)
// runs on. That one is the command's own program, so that the Wine it runs
// in ends, taking everything with it, if the uninstaller ends it.
TEST(WineInstaller, TheUninstallerEndsOnlyWhatRunsFromItsFolder) {
    ASSERT_TRUE(std::filesystem::exists(WINDOWS_INSTALLER)) << "run make windows-installer first";
    const TempDir dir{"quorvane-wine"};
    const std::string prefix = (dir / "prefix").string();
    const auto elsewhere = dir / "elsewhere" / "quorvane.exe";
    std::filesystem::create_directories(elsewhere.parent_path());
    std::filesystem::copy_file(windows_agent(), elsewhere);
    const std::string installed_port = std::to_string(free_port());
    const int other_port = free_port();
    WineProcess both(
        {"--prefix", prefix, "--timeout", "300", "--install", WINDOWS_INSTALLER},
        {"cmd", "/c", "start", "", "/b", "%LOCALAPPDATA%\\Quorvane\\quorvane.exe", "--port",
         installed_port, "&", windows_path(elsewhere), "--port", std::to_string(other_port)});
    const int port = std::stoi(installed_port);
    auto installed = connect_when_listening(port, "127.0.0.1");
    ASSERT_EQ(installed->receive(30s), greeting);
    auto other = connect_when_listening(other_port, "127.0.0.1");
    ASSERT_EQ(other->receive(30s), greeting);

    WineProcess uninstaller({"--prefix", prefix, "--timeout", "300", "--wait-all", "240"},
                            {"cmd", "/c", "%LOCALAPPDATA%\\Quorvane\\uninstall.exe", "/S"});
    EXPECT_TRUE(installed->closed_by_peer(120s)) << "the installed agent still runs";
    const auto install_dir = dir / "prefix" / "drive_c" / "users";
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& user : std::filesystem::directory_iterator(install_dir)) {
                if (std::filesystem::exists(user.path() / "AppData/Local/Quorvane")) return false;
            }
            return true;
        },
        120s))
        << "left behind";
    // Still there, and still serving.
    WsClient again(other_port);
    EXPECT_EQ(again.receive(30s), greeting);
}

TEST(WineSerial, MappedPtyIsListedAsComPort) {
    PtyBoard board;
    const auto listed = run_under_wine({"--timeout", "300", "--com", "5=" + board.path()},
                                       {WINDOWS_LIST_PORTS_EXE});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("COM5\t"), std::string::npos) << listed.out;
}

TEST(WineSerial, AgentOpensComPortAndChecksTheBoardsVersion) {
    PtyBoard board;
    const int port = free_port();
    WineProcess agent(
        {"--timeout", "300", "--com", "5=" + board.path(), "--preload", MODEM_LINES_PRELOAD},
        {windows_agent(), "--port", std::to_string(port)});
    auto client = connect_when_listening(port, "127.0.0.1");
    ASSERT_EQ(client->receive(30s), greeting);

    client->send(R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": "COM5"})");
    ASSERT_NE(board.read_until("v\n", 60s), "");
    board.write(version_1100);
    EXPECT_EQ(client->receive(30s), connected_on("COM5"));
    EXPECT_EQ(client->receive(30s), status("flashed"));

    // The board reader waits for bytes in WaitCommEvent; a second check
    // must end that wait to reopen the port.
    client->send(R"({"type": "run", "content": {"firmware": "tm1638"}})");
    ASSERT_NE(board.read_until("s\n", 30s), "");
    board.write("srunning\n");
    EXPECT_EQ(client->receive(30s), R"({"type": "state", "content": "running"})");
    client->send(R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": "COM5"})");
    ASSERT_NE(board.read_until("v\n", 60s), "") << "the reader's wait was not ended";
    board.write(version_1100);
    EXPECT_EQ(client->receive(30s), connected_on("COM5"));
}

}  // namespace
}  // namespace quorvane::testing
