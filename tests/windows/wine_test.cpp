// The Windows build's programs under Wine, seen from outside: the agent
// greets frontends on both loopback addresses, lists a COM port and talks to
// a board on it. Each run gets a Wine prefix of its own (wine_run.sh).

#include <gtest/gtest.h>

#include <filesystem>

#include "processes.hpp"
#include "pty_board.hpp"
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

TEST(WineInstaller, InstallsTheAgentWhereTheLauncherStartsIt) {
    ASSERT_TRUE(std::filesystem::exists(WINDOWS_INSTALLER)) << "run make windows-installer first";
    const int port = free_port();
    WineProcess agent(
        {"--timeout", "300", "--install", WINDOWS_INSTALLER},
        {"cmd", "/c", "%LOCALAPPDATA%\\Quorvane\\quorvane.exe", "--port", std::to_string(port)});
    auto client = connect_when_listening(port, "::1");
    EXPECT_EQ(client->receive(30s), greeting);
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
