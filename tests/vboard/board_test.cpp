// The tm1638 firmware on the virtual board, seen from the serial port the
// way the agent sees it, and from the control channel the way a person does.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "processes.hpp"
#include "serial_port.hpp"
#include "vboard_process.hpp"

namespace vboard_test {
namespace {

using quorvane::testing::run_program;
using quorvane::testing::RunResult;
using quorvane::testing::VboardProcess;

const std::string VERSION_1{'v', 1, 1, 0, 0};
const std::string VERSION_2{'v', 2, 1, 0, 0};

class BoardTest : public ::testing::Test {
  protected:
    // Opening the port resets the board; returns once the firmware listens.
    std::unique_ptr<SerialPort> open_port() {
        const int before = board_.resets();
        auto port = std::make_unique<SerialPort>(board_.link());
        EXPECT_TRUE(board_.await_application(before + 1)) << board_.command("status");
        return port;
    }

    VboardProcess board_{FIRMWARE_HEX};
};

TEST_F(BoardTest, AnswersTheVersionHandshakeAfterTheAgentsSettlingTime) {
    const int before = board_.resets();
    SerialPort port(board_.link());
    // The agent waits 2 s after opening, then asks once and polls ~150 ms.
    EXPECT_TRUE(board_.await_application(before + 1, 2s))
        << "bootloader still running 2 s after open";
    port.write("v\n");
    EXPECT_EQ(port.read_bytes(5, 1s), VERSION_1);
}

TEST_F(BoardTest, OutputTextReachesTheDisplay) {
    auto port = open_port();
    EXPECT_EQ(board_.command("display"), "ok |rEAdY   |");  // before any output
    const struct {
        std::string text, shown;
    } cases[] = {
        {"Hi 4.2", "|Hi 4.2   |"},
        {"12345678.9", "|12345678.|"},  // cut at 8 digits; a point still joins the 8th
        {".5..", "| .5. .     |"},      // a point with no digit to join takes its own
        {"-_=?", "|-_=?    |"},
        {"caf\xc3\xa9!", "|caF #.   |"},  // é is one blank digit; ! is a lit b segment and point
        {"", "|        |"},
    };
    for (const auto& c : cases) {
        port->write("o" + c.text + "\n");
        EXPECT_EQ(board_.await_reply("display", "ok " + c.shown, 3s), "ok " + c.shown) << c.text;
    }
    port->write("o8.8.8.8.8.8.8.8.\n");
    EXPECT_EQ(board_.await_reply("segments", "ok ff ff ff ff ff ff ff ff", 3s),
              "ok ff ff ff ff ff ff ff ff");
}

TEST_F(BoardTest, StartClearsTheBannerAndReportsRunning) {
    auto port = open_port();
    port->write("s\n");
    EXPECT_EQ(port->read_line(), "srunning\n");
    EXPECT_EQ(board_.await_reply("display", "ok |        |", 3s), "ok |        |");
}

TEST_F(BoardTest, KeysReportPressAndReleaseAndLightTheirLed) {
    auto port = open_port();
    const struct {
        const char* command;
        const char* line;
        const char* leds;
    } steps[] = {
        {"press 3", "i7\n", "ok 00010000"},    {"press 7", "i15\n", "ok 00010001"},
        {"release 3", "i6\n", "ok 00000001"},  {"press 0", "i1\n", "ok 10000001"},
        {"release 7", "i14\n", "ok 10000000"},
    };
    for (const auto& s : steps) {
        ASSERT_EQ(board_.command(s.command), "ok");
        EXPECT_EQ(port->read_line(), s.line) << s.command;
        EXPECT_EQ(board_.await_reply("leds", s.leds, 3s), s.leds) << s.command;
    }
}

TEST_F(BoardTest, BadInputIsReportedAndNeverStopsTheBoard) {
    auto port = open_port();
    const struct {
        std::string sent, reply;
    } cases[] = {
        {"x\n", "serror: unknown command\n"},
        {"vv\n", "serror: unknown command\n"},
        {std::string(200, 's') + "\n", "serror: line too long\n"},
        {std::string("\0\xff\x01", 3) + "\n", "serror: unknown command\n"},
        {"\n\r\n", ""},  // empty lines are ignored
    };
    for (const auto& c : cases) {
        port->write(c.sent);
        if (!c.reply.empty()) {
            EXPECT_EQ(port->read_line(), c.reply);
        }
        port->write("v\r\n");  // a terminal's CR LF works too
        EXPECT_EQ(port->read_bytes(5), VERSION_1) << "after " << c.sent.substr(0, 10);
    }
    // A burst far larger than the receive buffer, sent while the board is
    // busy answering, costs some lines but never the board.
    std::string burst;
    for (int i = 0; i < 100; i++) burst += "zz\n";
    port->write(burst);
    EXPECT_NE(port->read_until_quiet(300ms, 20s).find("serror: input overrun"), std::string::npos);
    // Lost bytes may have taken a line feed with them; a lone one resynchronises.
    port->write("\n");
    port->read_until_quiet(300ms, 5s);
    port->write("v\n");
    EXPECT_EQ(port->read_bytes(5), VERSION_1);
}

// The handshake reads the first 5 bytes after an open: neither output made
// while the port was closed nor a key held through the reset may come first.
TEST_F(BoardTest, NothingReachesANewOpenerBeforeItsFirstCommand) {
    ASSERT_TRUE(board_.await_application(0));
    ASSERT_EQ(board_.command("press 2"), "ok");
    ASSERT_EQ(board_.await_reply("leds", "ok 00100000", 3s), "ok 00100000");  // i5 went out
    auto port = open_port();
    // The firmware scans the keys 10 ms after it starts; a held key must stay quiet.
    EXPECT_EQ(port->read_until_quiet(300ms, 3s), "");
    port->write("v\n");
    EXPECT_EQ(port->read_bytes(5), VERSION_1);
    ASSERT_EQ(board_.command("release 2"), "ok");
    EXPECT_EQ(port->read_line(), "i4\n");
}

TEST_F(BoardTest, UnplugRemovesThePortAndPlugBringsItBack) {
    {
        auto port = open_port();
        ASSERT_EQ(board_.command("unplug"), "ok");
        EXPECT_FALSE(std::filesystem::exists(board_.link()));
        EXPECT_EQ(port->read_bytes(1, 1s), "");  // the holder sees end of data
    }
    EXPECT_EQ(board_.command("reset"), "error board is unplugged");
    EXPECT_EQ(board_.command("plug").rfind("ok /dev/pts/", 0), 0u);
    auto port = open_port();
    port->write("v\n");
    EXPECT_EQ(port->read_bytes(5), VERSION_1);
}

TEST_F(BoardTest, ControlCommandsRejectBadArguments) {
    const char* bad[] = {"press",     "press 8",     "press -1", "release x",
                         "press 1 2", "display now", "fly",      ""};
    for (const char* line : bad) EXPECT_EQ(board_.command(line).rfind("error ", 0), 0u) << line;
}

// Every command the board's own "help" names is explained by --help, each on
// a line of its own (the first column names it).
TEST_F(BoardTest, HelpListsEveryControlCommand) {
    const RunResult help = run_program({VBOARD_EXE, "--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    std::set<std::string> explained;
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 3 || line.rfind("  ", 0) != 0 || !std::islower(line[2])) continue;
        std::istringstream column(line.substr(2, line.find("  ", 2) - 2));
        for (std::string name; std::getline(column, name, ',');) {
            std::istringstream words(name);
            words >> name;
            explained.insert(name);
        }
    }
    std::string listed = board_.command("help");
    ASSERT_EQ(listed.rfind("ok commands: ", 0), 0u) << listed;
    std::set<std::string> commands;
    std::istringstream entries(listed.substr(13));
    for (std::string entry; std::getline(entries, entry, '|');) {
        std::istringstream words(entry);
        words >> entry;
        commands.insert(entry);
    }
    EXPECT_TRUE(commands.count("reset")) << listed;
    for (const std::string& c : commands) EXPECT_TRUE(explained.count(c)) << c << "\n" << help.out;
}

// avrdude flashes through the bootloader exactly as the agent runs it, at the
// speeds of both programmer settings; the new image then answers the handshake.
TEST_F(BoardTest, AvrdudeFlashesANewImage) {
    for (const char* speed : {"115200", "57600"}) {
        const std::string image = std::string(speed) == "115200" ? TEST_HEX : FIRMWARE_HEX;
        const RunResult r =
            run_program({AVRDUDE, "-v", "-V", "-p", "atmega328p", "-c", "arduino", "-P",
                         board_.link(), "-b", speed, "-D", "-U", "flash:w:" + image + ":i"},
                        30s);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto port = open_port();
        port->write("v\n");
        EXPECT_EQ(port->read_bytes(5), image == TEST_HEX ? VERSION_2 : VERSION_1) << speed;
    }
}

}  // namespace
}  // namespace vboard_test
