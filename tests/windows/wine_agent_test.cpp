// The Windows agent under Wine as a user and a frontend meet it: its command
// line, how it ends when it cannot listen, and a whole session with a board
// on a COM port that is a pseudo-terminal underneath.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "agent_reports.hpp"
#include "files.hpp"
#include "local_network.hpp"
#include "pty_board.hpp"
#include "wine_support.hpp"
#include "wire_texts.hpp"
#include "ws_client.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

std::string shown(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += a + " ";
    return text;
}

// Every run of the agent in one test shares a prefix: a new one per run
// would cost seconds each.
class WineCommandLine : public ::testing::Test {
  protected:
    RunResult run_agent(const std::vector<std::string>& args) {
        std::vector<std::string> program = {WINDOWS_AGENT_EXE};
        program.insert(program.end(), args.begin(), args.end());
        return run_under_wine({"--prefix", (dir_ / "prefix").string(), "--timeout", "120"},
                              program);
    }

    TempDir dir_{"quorvane-wine"};
};

TEST_F(WineCommandLine, HelpAndUsageErrors) {
    const auto help = run_agent({"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("usage: Quorvane"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Quorvane Agent"), std::string::npos) << help.out;
    // What weakens the agent's guard stays out of it.
    EXPECT_NE(help.out.find("  --port PORT "), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("--allow-"), std::string::npos) << help.out;

    const std::vector<std::vector<std::string>> usage_errors = {
        {"--h"},          // "--help" or "--host"
        {"nonsense"},     // no positional arguments
        {"--bogus"},      // unknown option
        {"--port"},       // value missing
        {"--debug=yes"},  // a switch takes no value
        {"-x"},           // unknown short option
        {"--debug", "--debug"},
    };
    for (const auto& args : usage_errors) {
        const auto bad = run_agent(args);
        EXPECT_EQ(bad.status, 2) << shown(args) << bad.err;
        const auto lines = output_lines(bad.err);
        ASSERT_FALSE(lines.empty()) << shown(args);
        EXPECT_EQ(lines.front(),
                  "usage: Quorvane [-h] [--host HOST] [--port PORT] [--debug] "
                  "[--version]")
            << shown(args);
        EXPECT_NE(bad.err.find("Quorvane: error: "), std::string::npos) << shown(args) << bad.err;
        EXPECT_EQ(bad.out, "") << shown(args);
    }
}

// An agent killed outright leaves its flash's image behind; the next one to
// start removes it, and only what an agent that no longer runs left.
TEST_F(WineCommandLine, AStartRemovesTheImagesOfAgentsThatNoLongerRun) {
    const auto temp = run_under_wine({"--prefix", (dir_ / "prefix").string(), "--timeout", "120"},
                                     {"cmd", "/c", "echo", "%TEMP%"});
    ASSERT_EQ(temp.status, 0) << temp.err;
    const auto lines = output_lines(temp.out);
    ASSERT_FALSE(lines.empty());
    const auto dir = unix_path(dir_ / "prefix", lines.front());
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << lines.front();
    // Windows process ids are multiples of four, Wine's small ones.
    const auto left = dir / "quorvane-flash-1073741820-77";
    const auto not_ours = dir / "quorvane-flash-notes";
    // Named as a leftover, but holding what an agent never writes there.
    const auto renamed = dir / "quorvane-flash-1073741820-78";
    std::filesystem::create_directory(left);
    std::ofstream(left / "accelerate.hex") << ":00000001FF\n";
    std::filesystem::create_directories(renamed / "sub");
    std::filesystem::create_directory(not_ours);

    // It removes them before it listens: a port taken ends it right after.
    const int port = free_port();
    const PortHolder holder(port);
    ASSERT_TRUE(holder.bound());
    EXPECT_EQ(run_agent({"--port", std::to_string(port)}).status,
              quorvane::EXIT_STATUS_ADDRESS_IN_USE);
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(not_ours));
    EXPECT_TRUE(std::filesystem::exists(renamed / "sub"));
}

TEST_F(WineCommandLine, PortTakenEndsTheAgentWithItsReasonSecondToLast) {
    const int port = free_port();
    const PortHolder holder(port);  // on IPv4 loopback, outside Wine
    ASSERT_TRUE(holder.bound());
    const auto ended = run_agent({"--port", std::to_string(port)});
    // Told by WSAEADDRINUSE, whatever words Wine has for it.
    EXPECT_EQ(ended.status, quorvane::EXIT_STATUS_ADDRESS_IN_USE) << ended.err;
    const auto lines = output_lines(ended.err);
    ASSERT_GE(lines.size(), 2u) << ended.err;
    EXPECT_EQ(lines.back(), "Quorvane Agent ended on an unhandled error.") << ended.err;
    const std::string& reason = lines[lines.size() - 2];
    EXPECT_EQ(reason.rfind(
                  "ListenError: could not listen on 127.0.0.1:" + std::to_string(port) + ": ", 0),
              0u)
        << ended.err;
}

// The board is played on the pty's master side; Wine gives the agent the
// other side as COM5.
class WineSession : public ::testing::Test {
  protected:
    void SetUp() override {
        agent_ = std::make_unique<WineProcess>(
            std::vector<std::string>{"--timeout", "400", "--com", "5=" + board_.path(), "--preload",
                                     MODEM_LINES_PRELOAD},
            std::vector<std::string>{WINDOWS_AGENT_EXE, "--debug", "--port",
                                     std::to_string(port_)});
        client_ = connect_when_listening(port_, "127.0.0.1");
        ASSERT_EQ(client_->receive(30s), greeting);
    }

    void TearDown() override {
        if (!HasFailure()) return;
        // Wine hands the program's output over once it has stopped.
        client_.reset();
        agent_->stop();
        std::cerr << "agent's log:\n" << agent_->stderr_text();
    }

    std::string next() { return client_->receive(30s).value_or("(nothing)"); }

    PtyBoard board_;
    const int port_ = free_port();
    std::unique_ptr<WineProcess> agent_;
    std::unique_ptr<WsClient> client_;
};

TEST_F(WineSession, RunsRelaysBothWaysAndFollowsTheBoardThroughAnUnplug) {
    client_->send(R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": "COM5"})");
    ASSERT_NE(board_.read_until("v\n", 60s), "");
    board_.write(version_1100);
    EXPECT_EQ(next(), connected_on("COM5"));
    EXPECT_EQ(next(), status("flashed"));

    SCOPED_TRACE("run and output");
    client_->send(R"({"type": "run", "content": {"firmware": "tm1638"}})");
    EXPECT_EQ(board_.read_until("s\n", 30s), "s\n");
    // Each line of the text is a command of its own, never a bare "s".
    client_->send(R"({"type": "output", "content": "HELLO 42\ns"})");
    EXPECT_EQ(board_.read_until("os\n", 30s), "oHELLO 42\nos\n");

    SCOPED_TRACE("keys");
    board_.write("i7\n");
    EXPECT_EQ(next(), input(3, 1));
    board_.write("i6\n");
    EXPECT_EQ(next(), input(3, 0));

    SCOPED_TRACE("unplugged and plugged back");
    board_.unplug();
    EXPECT_EQ(next(), status("reconnecting"));
    board_.plug();
    // The reopened board is asked what it runs.
    ASSERT_NE(board_.read_until("v\n", 30s), "");
    board_.write(version_1100);
    EXPECT_EQ(next(), status("connected"));
    EXPECT_EQ(next(), status("flashed"));
    board_.write("i5\n");  // the reopened port carries the board's lines again
    EXPECT_EQ(next(), input(2, 1));
    client_->send(R"({"type": "output", "content": "BACK"})");
    EXPECT_EQ(board_.read_until("oBACK\n", 30s), "oBACK\n");

    SCOPED_TRACE("unplugged for good");
    board_.unplug();
    EXPECT_EQ(next(), status("reconnecting"));
    EXPECT_EQ(next(), status("disconnected"));
}

}  // namespace
}  // namespace quorvane::testing
