// The board vanishing while the agent is still shaking hands with it.
#include <gtest/gtest.h>

#include "robustness_support.hpp"

using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

class BoardFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(agent_.wait_for_log("Quorvane Agent started on")) << agent_.log();
        ASSERT_EQ(client_.receive(), greeting);
    }

    AgentProcess agent_{{"--debug"}};
    PtyBoard board_;
    WsClient client_{agent_.port()};
};

// Gone before the version request can be written: the board's fault, told
// as a lost board; the connection stays, and the agent serves the board once
// it is back.
TEST_F(BoardFaults, UnpluggedWhileThePortSettles) {
    client_.send(check_request(board_.path()));
    ASSERT_TRUE(agent_.wait_for_log("Connected to Arduino on " + board_.path())) << agent_.log();
    board_.unplug();
    EXPECT_EQ(client_.receive(), connected_on(board_.path()));
    EXPECT_EQ(client_.receive(), status("disconnected"));
    EXPECT_TRUE(agent_.wait_for_log("ERROR:quorvane:Lost connection to Arduino: "));

    board_.plug();
    EXPECT_TRUE(attach_board(client_, board_)) << agent_.log();
}

TEST_F(BoardFaults, UnpluggedBeforeTheVersionReply) {
    client_.send(check_request(board_.path()));
    ASSERT_FALSE(board_.read_until("v\n").empty()) << agent_.log();
    board_.unplug();
    EXPECT_EQ(client_.receive(), connected_on(board_.path()));
    EXPECT_EQ(client_.receive(), status("disconnected"));
    EXPECT_TRUE(agent_.wait_for_log("ERROR:quorvane:Lost connection to Arduino: "));

    // The next messages are the new check's: no verdict on the lost board and
    // no reader reopening its port came between.
    board_.plug();
    EXPECT_TRUE(attach_board(client_, board_)) << agent_.log();
    board_.write("i7\n");
    EXPECT_EQ(client_.receive(), R"({"type": "input", "content": {"id": 3, "value": 1}})");
}

// With --debug, every message to the frontend and every line to the board
// is in the log.
TEST_F(BoardFaults, DebugLogShowsMessagesBothWays) {
    ASSERT_TRUE(attach_board(client_, board_)) << agent_.log();
    client_.send(R"({"type": "output", "content": "ol\u00e1"})");
    ASSERT_FALSE(board_.read_until("\n").empty()) << agent_.log();
    for (const std::string& record : {
             "DEBUG:quorvane:[AGENT] " + greeting,
             "DEBUG:quorvane:[AGENT] " + connected_on(board_.path()),
             "DEBUG:quorvane:[AGENT] " + status("flashed"),
             std::string("DEBUG:quorvane:[AGENT] to the board: v\\n"),
             std::string("DEBUG:quorvane:[AGENT] to the board: ool\xc3\xa1\\n"),
         }) {
        EXPECT_TRUE(agent_.wait_for_log(record)) << record << "\n" << agent_.log();
    }
}

}  // namespace
