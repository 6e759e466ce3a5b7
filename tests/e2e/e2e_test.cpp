// The whole chain with no hardware: a WebSocket client talks to the built
// agent, which drives a virtual board running the built firmware and flashes
// it with the real avrdude. Messages are compared as exact wire text.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.hpp"
#include "files.hpp"
#include "vboard_process.hpp"
#include "wire_texts.hpp"
#include "ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::testing::AgentProcess;
using quorvane::testing::greeting;
using quorvane::testing::input;
using quorvane::testing::read_file;
using quorvane::testing::status;
using quorvane::testing::VboardProcess;
using quorvane::testing::WsClient;
using Clock = std::chrono::steady_clock;

// JSON string literal for the texts these tests send (paths and HEX records:
// no quotes or backslashes, only line ends to escape).
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out + "\"";
}

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
        client.emplace(agent.port());
        ASSERT_EQ(client->receive(), greeting);
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "vboard: " << board.command("status") << "\nagent log:\n" << agent.log();
        }
    }

    // The next message, which must be `expected`. The board link's waits are
    // 2 s each and avrdude may take up to 6 s, so the time-out is generous.
    void expect_next(const std::string& expected) {
        EXPECT_EQ(client->receive(20s).value_or("(nothing)"), expected);
    }

    void expect_sequence(const std::vector<std::string>& expected) {
        for (const std::string& message : expected) expect_next(message);
    }

    std::string connected() const {
        return R"({"type": "arduino_status", "content": "connected", "serial_port": )" +
               json_string(board.link()) + "}";
    }

    void check(const std::string& firmware) {
        client->send(R"({"type": "check", "content": {"firmware": ")" + firmware +
                     R"("}, "serial_port": )" + json_string(board.link()) + "}");
    }

    // Stopping the reader to free the port may show as one "reconnecting"
    // before the answer; nothing else may come first.
    void expect_flash_success() {
        std::string reply = client->receive(20s).value_or("(nothing)");
        if (reply == status("reconnecting")) reply = client->receive(20s).value_or("(nothing)");
        EXPECT_EQ(reply, R"({"type": "flash", "content": "success"})");
        // The reader reopens the port and, the firmware being named, vouches for it.
        expect_sequence({status("connected"), status("flashed")});
    }

    void expect_display(const std::string& shown) {
        EXPECT_EQ(board.await_reply("display", "ok |" + shown + "|", 5s), "ok |" + shown + "|");
    }

    VboardProcess board{FIRMWARE_HEX};
    AgentProcess agent{{"--debug"}};
    std::optional<WsClient> client;
};

TEST_F(EndToEnd, ChecksTheFirmwareThenRunsTheProgramAndRelaysDisplayAndKeys) {
    SCOPED_TRACE("check for the other firmware");
    check("bread");
    expect_sequence({connected(), status("wrong_firmware")});
    SCOPED_TRACE("check for the delivered firmware");
    check("tm1638");
    expect_sequence({connected(), status("flashed")});
    expect_display("rEAdY   ");

    client->send(R"({"type": "run", "content": {"firmware": "tm1638"}})");
    expect_next(R"({"type": "state", "content": "running"})");
    expect_display("        ");

    client->send(R"({"type": "output", "content": "HELLO 42"})");
    expect_display("HELL0 42");  // O and 0 share their seven-segment form

    const struct {
        const char* command;
        std::string message;
    } keys[] = {
        {"press 3", input(3, 1)}, {"release 3", input(3, 0)}, {"press 7", input(7, 1)},
        {"press 0", input(0, 1)}, {"release 7", input(7, 0)},
    };
    for (const auto& k : keys) {
        ASSERT_EQ(board.command(k.command), "ok");
        expect_next(k.message);
    }
}

// The firmware is up about 1.4 s after the port opens; a key pressed after
// that, while the agent still lets the port settle, is no part of the
// version reply, and the key lines after it arrive whole.
TEST_F(EndToEnd, KeyPressedWhileThePortSettles) {
    check("tm1638");
    std::this_thread::sleep_for(1700ms);  // into the last half second of the settling
    ASSERT_EQ(board.command("press 3"), "ok");
    expect_sequence({connected(), status("flashed")});
    for (const auto& [command, message] :
         {std::pair{"release 3", input(3, 0)}, std::pair{"press 2", input(2, 1)},
          std::pair{"release 2", input(2, 0)}}) {
        ASSERT_EQ(board.command(command), "ok");
        expect_next(message);
    }
}

TEST_F(EndToEnd, FlashesTheDeliveredImageAndOneSentAsText) {
    check("tm1638");
    expect_sequence({connected(), status("flashed")});

    SCOPED_TRACE("remote flash");
    client->send(R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}})");
    expect_flash_success();

    SCOPED_TRACE("accelerate flash");
    // The older bootloader speed, so both speeds meet the real avrdude.
    const std::string hex = read_file(TEST_HEX).value_or("");
    ASSERT_FALSE(hex.empty()) << TEST_HEX;
    client->send(R"({"type": "flash", "content": {"model": "uno", "firmware": "bread"}, )"
                 R"("execution_mode": "accelerate", "programmer": "v1", "hex": )" +
                 json_string(hex) + "}");
    expect_flash_success();

    SCOPED_TRACE("checks after the flash");
    // The board now reports the second image's version.
    check("bread");
    expect_sequence({connected(), status("flashed")});
    check("tm1638");
    expect_sequence({connected(), status("wrong_firmware")});
}

TEST_F(EndToEnd, ReconnectsWhenPluggedBackAndGivesUpWhenNot) {
    check("tm1638");
    expect_sequence({connected(), status("flashed")});

    SCOPED_TRACE("unplugged and plugged back");
    ASSERT_EQ(board.command("unplug"), "ok");
    expect_next(status("reconnecting"));
    ASSERT_EQ(board.command("plug").rfind("ok /dev/pts/", 0), 0u);
    expect_sequence({status("connected"), status("flashed")});
    ASSERT_EQ(board.command("press 5"), "ok");
    expect_next(input(5, 1));  // the reopened port carries the board's lines again

    SCOPED_TRACE("unplugged for good");
    ASSERT_EQ(board.command("unplug"), "ok");
    expect_next(status("reconnecting"));
    const auto lost = Clock::now();
    // Four more failed opens, 2 s apart, before the reader gives up.
    expect_next(status("disconnected"));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost);
    EXPECT_GE(waited, 7s);
    EXPECT_LE(waited, 15s);
}

}  // namespace
