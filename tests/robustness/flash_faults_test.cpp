// A flash under way while the frontend, the board or avrdude misbehave.
#include <gtest/gtest.h>

#include <csignal>

#include "robustness_support.hpp"

using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

class SlowFlash : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(agent_.wait_for_log("Quorvane Agent started on")) << agent_.log();
        ASSERT_EQ(client_.receive(), greeting);
        ASSERT_TRUE(attach_board(client_, board_)) << agent_.log();
    }

    // Sends the flash request and returns once avrdude runs.
    void start_flash() {
        client_.send(flash_request());
        ASSERT_TRUE(eventually([&] { return avrdude_.started(); })) << agent_.log();
    }

    SlowAvrdude avrdude_{1.5};
    AgentProcess agent_{{"--debug"}, avrdude_.dir()};
    PtyBoard board_;
    WsClient client_{agent_.port()};
};

TEST_F(SlowFlash, MessagesSentMeanwhileAreHandledAfterItInOrder) {
    start_flash();
    const auto port_name = [](int i) { return "/nonexistent/tty-" + std::to_string(i); };
    for (int i = 0; i < 100; ++i) client_.send(check_request(port_name(i)));
    ASSERT_FALSE(avrdude_.finished()) << "the messages must arrive while avrdude runs";

    EXPECT_EQ(client_.receive(), flash_success);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(client_.receive(), status("disconnected")) << i;

    ASSERT_TRUE(agent_.wait_for_log("Could not connect to Arduino on " + port_name(99)));
    const std::string log = agent_.log();
    std::size_t last = log.find("Flashing device success.");
    ASSERT_NE(last, std::string::npos) << log;
    for (int i = 0; i < 100; ++i) {
        const std::size_t at = log.find("Could not connect to Arduino on " + port_name(i) + ":");
        ASSERT_NE(at, std::string::npos) << i;
        EXPECT_GT(at, last) << "message " << i << " handled out of order";
        last = at;
    }
}

TEST_F(SlowFlash, FrontendLeavingMidFlashLetsItFinish) {
    start_flash();
    client_.close();

    // The newcomer is greeted once the flash is over, then hears from the
    // reader how the reopen ended: the board reopened, and (it says nothing
    // to the version request) not running the firmware flashed.
    WsClient next(agent_.port());
    EXPECT_EQ(next.receive(), greeting);
    EXPECT_TRUE(avrdude_.finished());
    EXPECT_TRUE(agent_.wait_for_log("DEBUG:quorvane:Flashing device success."));
    EXPECT_EQ(next.receive(), status("connected")) << agent_.log();
    EXPECT_EQ(next.receive(), status("wrong_firmware")) << agent_.log();
    board_.write("sback\n");
    EXPECT_EQ(next.receive(), R"({"type": "state", "content": "back"})");
}

// A tab that connects after the flash's success, while the board is being
// reopened, takes over and hears how the reopen ends, as the tab that
// flashed would have.
TEST_F(SlowFlash, AFrontendConnectingBeforeTheReopenHearsHowItEnds) {
    start_flash();
    ASSERT_EQ(client_.receive(), flash_success);
    WsClient next(agent_.port());
    ASSERT_EQ(next.receive(), greeting);
    ASSERT_FALSE(board_.read_until("v\n").empty()) << agent_.log();
    board_.write(version_1100);
    EXPECT_EQ(next.receive(), status("connected")) << agent_.log();
    EXPECT_EQ(next.receive(), status("flashed")) << agent_.log();
    board_.write("sback\n");
    EXPECT_EQ(next.receive(), R"({"type": "state", "content": "back"})");
}

TEST_F(SlowFlash, BoardVanishingMidFlashEndsInDisconnected) {
    start_flash();
    board_.unplug();
    EXPECT_EQ(client_.receive(), flash_success);
    // The reader started after the flash finds no port and gives up after
    // five failed opens about 2 s apart.
    EXPECT_EQ(client_.receive(20s), status("disconnected")) << agent_.log();
    EXPECT_TRUE(agent_.wait_for_log("Failed to reconnect to Arduino after 5 attempts."));

    board_.plug();
    EXPECT_TRUE(attach_board(client_, board_)) << agent_.log();
}

// avrdude ended by a signal counts as a failed flash; nothing it started is
// left running.
TEST(AvrdudeKilled, BySignalIsAFailedFlash) {
    const TempDir record("quorvane-killed-avrdude");
    AgentProcess agent = agent_with_hanging_avrdude(record.path());
    PtyBoard board;
    WsClient client(agent.port());
    ASSERT_TRUE(started_greeted_and_attached(agent, client, board));

    for (const int sig : {SIGKILL, SIGTERM, SIGSEGV}) {
        std::filesystem::remove(record / "pids");
        client.send(flash_request());
        const auto pids = fake_avrdude_pids(record.path());
        ASSERT_TRUE(pids) << agent.log();
        const auto [avrdude, child_of_avrdude] = *pids;
        const pid_t its_child = child_of_avrdude;  // a lambda may not capture a binding
        ASSERT_GT(avrdude, 0);
        ::kill(avrdude, sig);
        EXPECT_EQ(client.receive(), flash_fail) << sig;
        EXPECT_TRUE(eventually([&] { return process_gone(its_child, true); })) << sig;
    }
    EXPECT_TRUE(agent.wait_for_log("ERROR:quorvane:Flashing device fail: "));
}

}  // namespace
