/*
 * Builds the frontend's requests and brings agent, client and board to a known state for the
 * tests. Messages are consumed in strict order, so started_greeted_and_attached takes the greeting
 * before attach_board expects the connection reports. The avrdude helpers prepare a program that
 * hangs or runs slowly.
 */
#include "robustness_support.hpp"

#include <sys/stat.h>

#include <fstream>

#include "scoped_env.hpp"

namespace quorvane::testing {

// `port` goes into the JSON unescaped, so it must hold no quote or backslash.
std::string check_request(const std::string& port) {
    return R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": ")" + port +
           R"("})";
}

std::string flash_request() {
    return R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}})";
}

bool attach_board(WsClient& client, PtyBoard& board) {
    client.send(check_request(board.path()));
    if (board.read_until("v\n").empty()) return false;
    board.write(version_1100);
    // && fixes the order: "connected" is read first, and on a mismatch the second message stays
    // unread.
    return client.receive() == connected_on(board.path()) && client.receive() == status("flashed");
}

::testing::AssertionResult started_greeted_and_attached(const AgentProcess& agent, WsClient& client,
                                                        PtyBoard& board) {
    if (!agent.wait_for_log("Quorvane Agent started on")) {
        return ::testing::AssertionFailure() << "the agent did not start\n" << agent.log();
    }
    if (client.receive() != greeting) {
        return ::testing::AssertionFailure() << "no greeting\n" << agent.log();
    }
    if (!attach_board(client, board)) {
        return ::testing::AssertionFailure() << "the board was not attached\n" << agent.log();
    }
    return ::testing::AssertionSuccess();
}

AgentProcess agent_with_hanging_avrdude(const std::filesystem::path& record) {
    // The agent takes the environment at its start; the variables go again
    // once it has.
    const ScopedEnv hang("FAKE_AVRDUDE_HANG", "1");
    const ScopedEnv record_to("FAKE_AVRDUDE_RECORD", record.string());
    // The returned object is constructed before the two ScopedEnv locals are destroyed.
    return AgentProcess({"--debug"}, FAKE_AVRDUDE_DIR);
}

SlowAvrdude::SlowAvrdude(double seconds) {
    const auto script = dir_ / "avrdude";
    // The temporary stream closes the script at the end of this statement, before it can be run;
    // 1.5 becomes "sleep 1.5".
    std::ofstream(script) << "#!/bin/sh\n"
                          << ": > '" << (dir_ / "started").string() << "'\n"
                          << "sleep " << seconds << "\n"
                          << ": > '" << (dir_ / "finished").string() << "'\n";
    ::chmod(script.c_str(), 0755);
}

}  // namespace quorvane::testing
