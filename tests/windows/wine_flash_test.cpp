// Flashing under Wine: the agent runs the avrdude it finds under
// %LOCALAPPDATA%, here a fake that records what it was given, for a board on
// a COM port that is a pseudo-terminal underneath.

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "files.hpp"
#include "pty_board.hpp"
#include "wait.hpp"
#include "wine_support.hpp"
#include "wire_texts.hpp"
#include "ws_client.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string installed_avrdude = R"(%LOCALAPPDATA%\Quorvane\tools\avrdude\avrdude.exe)";

// A small image in the form avrdude reads; the agent passes it on as given.
const std::string hex_image =
    ":100000000C9434000C943E000C943E000C943E0082\n"
    ":00000001FF\n";

class WineFlash : public ::testing::Test {
  protected:
    void TearDown() override {
        if (!HasFailure() || !agent_) return;
        // Wine hands the program's output over once it has stopped.
        client_.reset();
        const auto status = agent_->stop();
        std::cerr << "agent ended with " << status.value_or(-1) << ", its log:\n"
                  << agent_->stderr_text();
    }

    // The agent, in a prefix of the test's own, with the fake avrdude
    // installed and its behaviour set by `env`.
    void start_agent(std::vector<std::string> env) {
        env.push_back("FAKE_AVRDUDE_RECORD=" + windows_path(record_.path()));
        agent_ = std::make_unique<WineProcess>(
            std::vector<std::string>{
                "--prefix", prefix().string(), "--timeout", "400", "--com", "5=" + board_.path(),
                "--preload", MODEM_LINES_PRELOAD, "--put",
                std::string(WINDOWS_FAKE_AVRDUDE_EXE) + "=" + installed_avrdude},
            std::vector<std::string>{WINDOWS_AGENT_EXE, "--debug", "--port", std::to_string(port_)},
            env);
        client_ = connect_when_listening(port_, "127.0.0.1");
        ASSERT_EQ(client_->receive(30s), greeting);
    }

    void check_board() {
        client_->send(
            R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": "COM5"})");
        ASSERT_NE(board_.read_until("v\n", 60s), "");
        board_.write(version_1100);
        ASSERT_EQ(next(), connected_on("COM5")) << com_port_chain(prefix(), 5);
        ASSERT_EQ(next(), status("flashed"));
    }

    std::string next() { return client_->receive(60s).value_or("(nothing)"); }

    // Stopping the reader to free the port may show as one "reconnecting"
    // before the answer.
    std::string flash_answer() {
        std::string reply = next();
        if (reply == status("reconnecting")) reply = next();
        return reply;
    }

    // The arguments the fake was started with, once it has recorded them.
    std::vector<std::string> recorded_args() {
        std::optional<std::string> args;
        eventually([&] { return (args = read_file(record_ / "args")).has_value(); }, 30s);
        return lines_of(args.value_or(""));
    }

    void forget_record() {
        for (const char* name : {"args", "image", "image_path"}) {
            std::filesystem::remove(record_ / name);
        }
    }

    std::filesystem::path prefix() const { return dir_ / "prefix"; }

    TempDir dir_{"quorvane-wine"};
    TempDir record_{"quorvane-avrdude"};
    PtyBoard board_;
    const int port_ = free_port();
    std::unique_ptr<WineProcess> agent_;
    std::unique_ptr<WsClient> client_;
};

TEST_F(WineFlash, FlashesTheBundledFirmwareAndAnImageSentAsText) {
    start_agent({});
    check_board();

    SCOPED_TRACE("the firmware from the bundle");
    client_->send(R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}})");
    EXPECT_EQ(flash_answer(), flash_success);
    auto args = recorded_args();
    ASSERT_EQ(args.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
              (std::vector<std::string>{"-v", "-V", "-p", "atmega328p", "-c", "arduino", "-P",
                                        "COM5", "-b", "115200", "-D", "-U"}));
    EXPECT_TRUE(args.back().starts_with("flash:w:")) << args.back();
    EXPECT_TRUE(args.back().ends_with("/firmware/tm1638/main.hex:i")) << args.back();
    const auto bundled = read_file(std::string(QUORVANE_WINDOWS_BUILD_DIR) +
                                   "/share/quorvane/firmware/tm1638/main.hex");
    ASSERT_TRUE(bundled) << "the Windows build has no firmware";
    EXPECT_EQ(read_file(record_ / "image"), bundled) << "avrdude was given another file";
    // The reader takes the port back and asks the board what it runs now.
    ASSERT_NE(board_.read_until("v\n", 30s), "");
    board_.write(version_1100);
    EXPECT_EQ(next(), status("connected"));
    EXPECT_EQ(next(), status("flashed"));

    SCOPED_TRACE("an image sent as text");
    forget_record();
    std::string escaped;
    for (const char c : hex_image) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    client_->send(R"({"type": "flash", "content": {"model": "uno", "firmware": "bread"}, )"
                  R"("execution_mode": "accelerate", "programmer": "v1", "hex": ")" +
                  escaped + R"("})");
    EXPECT_EQ(flash_answer(), flash_success);
    args = recorded_args();
    ASSERT_EQ(args.size(), 13u);
    EXPECT_EQ(args[9], "57600");
    EXPECT_TRUE(args.back().ends_with("/accelerate.hex:i")) << args.back();
    // Byte for byte: no line-end translation on the way.
    EXPECT_EQ(read_file(record_ / "image"), hex_image);
    // A board that now answers as bread does.
    ASSERT_NE(board_.read_until("v\n", 30s), "");
    board_.write(std::string("v\x02\x01\x00\x00", 5));
    EXPECT_EQ(next(), status("connected"));
    EXPECT_EQ(next(), status("flashed"));
}

TEST_F(WineFlash, AvrdudeThatNeverAnswersIsEndedWithItsChildAndTheFlashFails) {
    // The fake starts a child of its own and both wait for ever, printing
    // nothing: the agent gives up on a silent avrdude after some seconds.
    start_agent({"FAKE_AVRDUDE_HANG=1"});
    check_board();
    client_->send(R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}})");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record_ / "hanging"); }, 60s))
        << "the fake avrdude never started";
    EXPECT_TRUE(
        eventually([&] { return wine_processes_of(prefix(), "avrdude.exe").size() == 2; }, 30s))
        << "the fake avrdude and its child are not both running";
    EXPECT_EQ(flash_answer(), flash_fail);
    EXPECT_TRUE(eventually([&] { return wine_processes_of(prefix(), "avrdude.exe").empty(); }, 30s))
        << "avrdude or its child outlived the time-out";
}

}  // namespace
}  // namespace quorvane::testing
