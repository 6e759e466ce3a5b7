// The board vanishing while the agent is still shaking hands with it.
#include <gtest/gtest.h>

#include "robustness_support.hpp"

using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

class BoardFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
        ASSERT_EQ(client.receive(), greeting);
    }

    AgentProcess agent{{"--debug"}};
    PtyBoard board;
    WsClient client{agent.port()};
};

// Gone before the version request can be written: the request fails like any
// failed board write, and the agent serves the board once it is back.
TEST_F(BoardFaults, UnpluggedWhileThePortSettles) {
    client.send(check_request(board.path()));
    ASSERT_TRUE(agent.wait_for_log("Connected to Arduino on " + board.path())) << agent.log();
    board.unplug();
    EXPECT_TRUE(client.closed_by_peer(15s)) << agent.log();

    board.plug();
    WsClient next(agent.port());
    ASSERT_EQ(next.receive(), greeting);
    EXPECT_TRUE(attach_board(next, board)) << agent.log();
}

// Gone while the agent waits for the version reply: it says so and gives no
// firmware verdict; nothing is left open, and a check finds the board once
// it is back.
TEST_F(BoardFaults, UnpluggedBeforeTheVersionReply) {
    client.send(check_request(board.path()));
    ASSERT_FALSE(board.read_until("v\n").empty()) << agent.log();
    board.unplug();
    EXPECT_EQ(client.receive(), connected_on(board.path()));
    EXPECT_EQ(client.receive(), status("disconnected"));
    EXPECT_TRUE(agent.wait_for_log("ERROR:quorvane:Lost connection to Arduino: "));

    // The next messages are the new check's: no verdict on the lost board and
    // no reader reopening its port came between.
    board.plug();
    EXPECT_TRUE(attach_board(client, board)) << agent.log();
    board.write("i7\n");
    EXPECT_EQ(client.receive(), R"({"type": "input", "content": {"id": 3, "value": 1}})");
}

// With --debug, every message to the frontend and every line to the board
// is in the log.
TEST_F(BoardFaults, DebugLogShowsMessagesBothWays) {
    ASSERT_TRUE(attach_board(client, board)) << agent.log();
    client.send(R"({"type": "output", "content": "ol\u00e1"})");
    ASSERT_FALSE(board.read_until("\n").empty()) << agent.log();
    for (const std::string& record : {
             "DEBUG:quorvane:[AGENT] " + greeting,
             "DEBUG:quorvane:[AGENT] " + connected_on(board.path()),
             "DEBUG:quorvane:[AGENT] " + status("flashed"),
             std::string("DEBUG:quorvane:[AGENT] to the board: v\\n"),
             std::string("DEBUG:quorvane:[AGENT] to the board: ool\xc3\xa1\\n"),
         }) {
        EXPECT_TRUE(agent.wait_for_log(record)) << record << "\n" << agent.log();
    }
}

}  // namespace
