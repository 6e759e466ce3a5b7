#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "agent_process.hpp"
#include "fake_avrdude_record.hpp"
#include "files.hpp"
#include "processes.hpp"
#include "pty_board.hpp"
#include "wait.hpp"
#include "wire_texts.hpp"
#include "ws_client.hpp"

namespace quorvane::testing {

std::string check_request(const std::string& port);
std::string flash_request();

// Runs the connection check on `board` from `client` and answers the
// version request as a tm1638 board; true when the agent reports "flashed".
bool attach_board(WsClient& client, PtyBoard& board);

// The agent has started, greeted `client` and reported `board` "flashed";
// on failure, says which step failed, with the agent's log.
::testing::AssertionResult started_greeted_and_attached(const AgentProcess& agent, WsClient& client,
                                                        PtyBoard& board);

// The agent (with --debug) whose avrdude is the fake one, set to hang and
// to start a child that hangs too; both write their pids to `record`/pids
// (see fake_avrdude_pids).
AgentProcess agent_with_hanging_avrdude(const std::filesystem::path& record);

// A directory holding an "avrdude" that marks "started", takes `seconds`,
// marks "finished" and succeeds; removed with the object.
class SlowAvrdude {
  public:
    explicit SlowAvrdude(double seconds);

    std::string dir() const { return dir_.path().string(); }
    bool started() const { return std::filesystem::exists(dir_ / "started"); }
    bool finished() const { return std::filesystem::exists(dir_ / "finished"); }

  private:
    TempDir dir_{"quorvane-slow-avrdude"};
};

}  // namespace quorvane::testing
