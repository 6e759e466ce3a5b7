// What each request does in each state of the board link, walked as the
// protocol guide's table gives it, and the moves between the states.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "agent_fixture.hpp"
#include "board_state.hpp"
#include "files.hpp"
#include "scoped_env.hpp"
#include "wait.hpp"
#include "wire_texts.hpp"

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

using S = BoardState;
using E = BoardEvent;

TEST(BoardStates, MoveAsTheGuideDrawsThem) {
    const struct {
        S from;
        E event;
        S to;
    } moves[] = {
        {S::no_board, E::check_started, S::checking},
        {S::checking, E::check_failed, S::no_board},
        {S::checking, E::verified, S::ready},
        {S::checking, E::not_verified, S::unverified},
        {S::ready, E::lost, S::reconnecting},
        {S::unverified, E::lost, S::reconnecting},
        {S::reconnecting, E::verified, S::ready},
        {S::reconnecting, E::not_verified, S::unverified},
        {S::reconnecting, E::gave_up, S::no_board},
        {S::ready, E::frontend_replaced, S::unverified},
        {S::unverified, E::frontend_replaced, S::unverified},
        {S::reconnecting, E::flash_started, S::flashing},
        {S::flashing, E::flash_failed, S::no_board},
        {S::flashing, E::flash_succeeded, S::just_flashed},
        {S::just_flashed, E::verified, S::ready},
        {S::just_flashed, E::not_verified, S::unverified},
        {S::just_flashed, E::gave_up, S::no_board},
        {S::ready, E::check_started, S::checking},
        {S::ready, E::closed, S::no_board},
        // Events that mean nothing in a state leave it as it is.
        {S::no_board, E::lost, S::no_board},
        {S::ready, E::flash_succeeded, S::ready},
        {S::no_board, E::verified, S::no_board},
        {S::unverified, E::gave_up, S::unverified},
    };
    for (const auto& m : moves) {
        EXPECT_EQ(next_state(m.from, m.event), m.to)
            << state_name(m.from) << " on event " << static_cast<int>(m.event);
    }
}

// A small image the agent's check accepts, as avr-objcopy writes one.
const std::string image_text =
    ":100000000C9434000C943E000C943E000C943E0082\n"
    ":00000001FF\n";
const std::string flash_request =
    R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}})";
const std::string flash_success = R"({"type": "flash", "content": "success"})";

enum class Request { check, run_tm1638, run_bread, output, flash };

class BoardStatesWalk : public AgentTest {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        std::filesystem::create_directories(work_ / "share" / "firmware" / "tm1638");
        std::ofstream(work_ / "share" / "firmware" / "tm1638" / "main.hex") << image_text;
    }

    // A new link, and the board plugged in.
    void fresh() {
        // Long waits between reopens keep RECONNECTING and JUST FLASHED
        // until a request ends them.
        BoardTimings timings = short_timings();
        timings.retry_wait = 10min;
        use_timings(timings);
        set_bundle_dir(work_ / "share");
        board_.plug();
        std::filesystem::remove_all(record());
        std::filesystem::create_directories(record());
        frontend_->drain();
    }

    std::filesystem::path record() const { return work_ / "record"; }

    std::future<void> answer_version() {
        return std::async(std::launch::async, [this] {
            if (!board_.read_until("v\n").empty()) board_.write(version_1100);
        });
    }
    void checked(const std::string& firmware) {
        auto answered = answer_version();
        requests().check_arduino_connection(firmware, board_.path());
        answered.get();
    }

    // Brings the link into `state`, the board plugged in except in
    // RECONNECTING and JUST FLASHED, where it has gone.
    void enter(S state, const std::string& checked_for) {
        switch (state) {
            case S::ready:
            case S::unverified:
                checked(checked_for);
                break;
            case S::reconnecting:
                checked("tm1638");
                board_.unplug();
                ASSERT_FALSE(frontend_->until(status("reconnecting")).empty());
                break;
            case S::just_flashed: {
                checked("tm1638");
                // The board goes while avrdude writes it: the reader then
                // waits to reopen it.
                ScopedEnv slow("FAKE_AVRDUDE_PROGRESS_SECONDS", "1");
                auto unplugged = std::async(std::launch::async, [this] {
                    if (eventually([this] { return std::filesystem::exists(record() / "args"); })) {
                        board_.unplug();
                    }
                });
                handlers_->handle_frontend_message(flash_request);
                unplugged.get();
                ASSERT_FALSE(frontend_->until(flash_success).empty());
                break;
            }
            default:
                break;
        }
        ASSERT_EQ(state_name(link_->state()), state_name(state));
        frontend_->drain();
    }

    void make(Request request) {
        switch (request) {
            case Request::check:
                requests().check_arduino_connection("tm1638", board_.path());
                break;
            case Request::run_tm1638:
                requests().handle_run_message("tm1638");
                break;
            case Request::run_bread:
                requests().handle_run_message("bread");
                break;
            case Request::output:
                requests().handle_output_message("hi");
                break;
            case Request::flash:
                handlers_->handle_frontend_message(flash_request);
                break;
        }
    }

    TempDir work_{"quorvane-states-test"};
    ScopedEnv path_{"PATH", std::string(FAKE_AVRDUDE_DIR) + ":" + ::getenv("PATH")};
    ScopedEnv record_to_{"FAKE_AVRDUDE_RECORD", record().string()};
    PtyBoard board_;
};

TEST_F(BoardStatesWalk, EachRequestInEachState) {
    const std::string flashed = status("flashed");
    const std::string disconnected = status("disconnected");
    const struct {
        S state;
        const char* checked_for;  // READY and UNVERIFIED: the firmware checked
        Request request;
        bool board_answers;                         // a version request
        std::optional<std::string> board_receives;  // a command
        std::optional<std::string> last_message;
        S after;
    } cells[] = {
        {S::no_board, "", Request::check, true, {}, flashed, S::ready},
        // The automatic scan, which finds nothing here.
        {S::no_board, "", Request::run_tm1638, false, {}, disconnected, S::no_board},
        {S::no_board, "", Request::output, false, {}, {}, S::no_board},
        {S::no_board, "", Request::flash, false, {}, disconnected, S::no_board},

        {S::ready, "tm1638", Request::check, true, {}, flashed, S::ready},
        {S::ready, "tm1638", Request::run_tm1638, false, "s\n", {}, S::ready},
        {S::ready, "tm1638", Request::output, false, "ohi\n", {}, S::ready},
        {S::ready, "tm1638", Request::flash, true, {}, flashed, S::ready},
        // Verified for another firmware: the same port is checked again.
        {S::ready, "tm1638", Request::run_bread, true, {}, status("wrong_firmware"), S::unverified},

        {S::unverified, "bread", Request::check, true, {}, flashed, S::ready},
        {S::unverified, "bread", Request::run_tm1638, true, "s\n", flashed, S::ready},
        {S::unverified, "bread", Request::output, false, "ohi\n", {}, S::unverified},
        {S::unverified, "bread", Request::flash, true, {}, flashed, S::ready},

        // The board is gone: each request but "output" ends the reconnecting.
        {S::reconnecting, "", Request::check, false, {}, disconnected, S::no_board},
        {S::reconnecting, "", Request::run_tm1638, false, {}, disconnected, S::no_board},
        {S::reconnecting, "", Request::output, false, {}, {}, S::reconnecting},
        {S::reconnecting, "", Request::flash, false, {}, disconnected, S::no_board},

        {S::just_flashed, "", Request::check, false, {}, disconnected, S::no_board},
        {S::just_flashed, "", Request::run_tm1638, false, {}, disconnected, S::no_board},
        {S::just_flashed, "", Request::output, false, {}, {}, S::just_flashed},
        {S::just_flashed, "", Request::flash, false, {}, disconnected, S::no_board},
    };
    for (const auto& cell : cells) {
        const std::string where = std::string(state_name(cell.state)) + ", request " +
                                  std::to_string(static_cast<int>(cell.request));
        fresh();
        ASSERT_NO_FATAL_FAILURE(enter(cell.state, cell.checked_for)) << where;
        std::future<void> answered;
        if (cell.board_answers) answered = answer_version();
        make(cell.request);
        if (cell.last_message) {
            EXPECT_FALSE(frontend_->until(*cell.last_message, 10s).empty()) << where;
        }
        if (answered.valid()) answered.get();
        if (cell.board_receives) {
            EXPECT_EQ(board_.read_until(*cell.board_receives, 5s), *cell.board_receives) << where;
        }
        EXPECT_TRUE(frontend_->drain().empty()) << where;
        EXPECT_EQ(state_name(link_->state()), state_name(cell.after)) << where;
    }
}

}  // namespace
