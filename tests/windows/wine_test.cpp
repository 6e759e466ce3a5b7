// The Windows build's programs under Wine, seen from outside: the agent
// greets frontends on both loopback addresses, lists a COM port and talks to
// a board on it. Each run gets a Wine prefix of its own (wine_run.sh).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "processes.hpp"
#include "pty_board.hpp"
#include "wire_texts.hpp"
#include "ws_client.hpp"

extern char** environ;

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// A new prefix alone takes some 5 to 20 s, more on a busy machine.
constexpr auto wine_start = 120s;

std::vector<std::string> wine_run_command(const std::vector<std::string>& options,
                                          const std::vector<std::string>& program) {
    std::vector<std::string> args = {WINE_RUN_SCRIPT, "--dir", WINE_PREFIX_DIR};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), program.begin(), program.end());
    return args;
}

// A Windows program running under Wine until the test ends with it; the
// script stops the prefix's wineserver when it is told to end.
class WineProcess {
  public:
    WineProcess(const std::vector<std::string>& options, const std::vector<std::string>& program) {
        auto args = wine_run_command(options, program);
        args.insert(args.begin(), "sh");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start wine_run.sh");
    }
    ~WineProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    WineProcess(const WineProcess&) = delete;
    WineProcess& operator=(const WineProcess&) = delete;

  private:
    pid_t pid_ = -1;
};

// Connects once the agent under Wine listens.
std::unique_ptr<WsClient> connect_to(int port, const std::string& host) {
    const auto deadline = std::chrono::steady_clock::now() + wine_start;
    for (;;) {
        try {
            return std::make_unique<WsClient>(port, host);
        } catch (const std::exception&) {
            if (std::chrono::steady_clock::now() > deadline) throw;
        }
    }
}

std::string windows_agent() {
    return WINDOWS_AGENT_EXE;
}

TEST(WineAgent, GreetsFrontendsOnBothLoopbackAddresses) {
    ASSERT_TRUE(std::filesystem::exists(windows_agent())) << "run make windows first";
    const int port = free_port();
    WineProcess agent({"--timeout", "300"}, {windows_agent(), "--port", std::to_string(port)});
    for (const std::string host : {"127.0.0.1", "::1"}) {
        auto client = connect_to(port, host);
        EXPECT_EQ(client->receive(30s), greeting) << host;
    }
}

TEST(WineInstaller, InstallsTheAgentWhereTheLauncherStartsIt) {
    ASSERT_TRUE(std::filesystem::exists(WINDOWS_INSTALLER)) << "run make windows-installer first";
    const int port = free_port();
    WineProcess agent(
        {"--timeout", "300", "--install", WINDOWS_INSTALLER},
        {"cmd", "/c", "%LOCALAPPDATA%\\Quorvane\\quorvane.exe", "--port", std::to_string(port)});
    auto client = connect_to(port, "::1");
    EXPECT_EQ(client->receive(30s), greeting);
}

TEST(WineSerial, MappedPtyIsListedAsComPort) {
    PtyBoard board;
    auto command = wine_run_command({"--timeout", "300", "--com", "5=" + board.path()},
                                    {WINDOWS_LIST_PORTS_EXE});
    command.insert(command.begin(), "/bin/sh");
    const auto listed = run_program(command, 600s);
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("COM5\t"), std::string::npos) << listed.out;
}

TEST(WineSerial, AgentOpensComPortAndChecksTheBoardsVersion) {
    PtyBoard board;
    const int port = free_port();
    WineProcess agent(
        {"--timeout", "300", "--com", "5=" + board.path(), "--preload", MODEM_LINES_PRELOAD},
        {windows_agent(), "--port", std::to_string(port)});
    auto client = connect_to(port, "127.0.0.1");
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
