#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "agent_fixture.hpp"
#include "board_link.hpp"
#include "discovery.hpp"
#include "files.hpp"
#include "port_names_posix.hpp"
#include "requests.hpp"
#include "wire_texts.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
using quorvane::testing::AgentTest;
using quorvane::testing::connected_on;
using quorvane::testing::input;
using quorvane::testing::PtyBoard;
using quorvane::testing::status;
using quorvane::testing::version_1100;

namespace {

// Whether this process has a descriptor open on `device`.
bool descriptor_open_on(const std::string& device) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code link_error;
        const auto target = std::filesystem::read_symlink(entry.path(), link_error).string();
        if (!link_error && (target == device || target == device + " (deleted)")) return true;
    }
    return false;
}

// Adds one simulated board to the agent fixture, whose link_, frontend_ and requests() the tests
// drive. A test that checks the same board repeatedly has to start a new answer_version for each
// version request, since one call serves a single request.
class BoardLinkTest : public AgentTest {
  protected:
    // Plays the board's side of one version request in the background.
    std::future<void> answer_version(const std::string& reply) {
        // The reply is captured by copy, so it outlives the caller's argument. An empty read means
        // that no request came, and then nothing is written.
        return std::async(std::launch::async, [this, reply] {
            if (!board_.read_until("v\n").empty()) board_.write(reply);
        });
    }

    // A verified tm1638 board with its reader running; messages taken.
    void connect() {
        // The answer has to be under way before the check starts, because the check returns only
        // once it has its verdict.
        auto answered = answer_version(version_1100);
        requests().check_arduino_connection("tm1638", board_.path());
        answered.get();
        // Comparing the whole queue proves the handshake and also empties it, so a later next()
        // sees only what its own test caused. A test that sent messages earlier has to drain them
        // before calling connect().
        ASSERT_EQ(frontend_->drain(),
                  (std::vector<std::string>{connected_on(board_.path()), status("flashed")}));
    }

    PtyBoard board_;
};

// A wrong or missing reply still leaves a usable port: each row expects the port to be announced,
// then the verdict, and a reader running even after wrong_firmware. The stray "x" spoils the reply
// because no line feed separates the two; BoardLinesAroundTheVersionReply shows that a complete
// line in front does no harm.
TEST_F(BoardLinkTest, HandshakeOutcomes) {
    const struct {
        const char* name;
        std::string firmware;
        std::string reply;
        std::string outcome;
    } cases[] = {
        {"match", "tm1638", version_1100, "flashed"},
        {"other version", "bread", version_1100, "wrong_firmware"},
        {"no reply", "tm1638", "", "wrong_firmware"},
        {"bytes before the reply", "tm1638", "x" + version_1100, "wrong_firmware"},
        {"short reply", "tm1638", "v\x01\x01", "wrong_firmware"},
    };
    for (const auto& c : cases) {
        // With an empty reply the board stays silent, so the check has to give up waiting by
        // itself.
        auto answered = answer_version(c.reply);
        requests().check_arduino_connection(c.firmware, board_.path());
        answered.get();
        EXPECT_EQ(frontend_->drain(),
                  (std::vector<std::string>{connected_on(board_.path()), status(c.outcome)}))
            << c.name;
        EXPECT_TRUE(link_->reader_started()) << c.name;
        // The rows share one board, so the reader must be gone before the next row's handshake, or
        // it could take the bytes of that reply.
        link_->stop_reader();
    }
}

// Once the frontend has enabled the reasons feature, a bad verdict carries a "reason" field. A
// good one stays the plain status message, as the first row shows.
TEST_F(BoardLinkTest, HandshakeReasonsForFrontendsThatAsk) {
    frontend_->enable(Feature::reasons);
    const std::string wrong = R"({"type": "arduino_status", "content": "wrong_firmware", )";
    const struct {
        std::string firmware;
        std::string reply;
        // Compared as a prefix so that the "bread" row can end before the version that firmware
        // expects; a new expected version then needs no change here.
        std::string outcome_prefix;
    } cases[] = {
        {"tm1638", version_1100, status("flashed")},
        {"bread", version_1100,
         wrong + R"("reason": "the board runs firmware version 1.1.0.0, expected )"},
        {"tm1638", "",
         wrong + R"("reason": "the board did not answer the version request: it runs other )"
                 R"x(firmware (flash tm1638 to use it)"})x"},
    };
    for (const auto& c : cases) {
        auto answered = answer_version(c.reply);
        requests().check_arduino_connection(c.firmware, board_.path());
        answered.get();
        const auto messages = frontend_->drain();
        // Fatal, because the lines below index both messages.
        ASSERT_EQ(messages.size(), 2u) << c.outcome_prefix;
        EXPECT_EQ(messages[0], connected_on(board_.path()));
        EXPECT_TRUE(messages[1].starts_with(c.outcome_prefix)) << messages[1];
        link_->stop_reader();
    }
    // An empty port list makes auto_scan end without a board, which has a reason of its own. Only
    // the last message is compared.
    set_port_lister([] { return std::vector<PortInfo>{}; });
    requests().check_arduino_connection("tm1638", "auto_scan");
    EXPECT_EQ(frontend_->drain().back(), R"({"type": "arduino_status", "content": "disconnected", )"
                                         R"("reason": "no board found on any serial port"})");
}

// A board that is gone gets no firmware verdict, and the check leaves
// nothing of its attempt open.
TEST_F(BoardLinkTest, PortLostDuringHandshake) {
    // The board waits for the request before it vanishes, so the loss falls between the request
    // and the reply, not while the port is being opened.
    auto lost = std::async(std::launch::async, [this] {
        board_.read_until("v\n");
        board_.unplug();
    });
    requests().check_arduino_connection("tm1638", board_.path());
    lost.get();
    EXPECT_EQ(frontend_->drain(),
              (std::vector<std::string>{connected_on(board_.path()), status("disconnected")}));
    EXPECT_FALSE(link_->reader_started());
    EXPECT_FALSE(link_->port_open());
}

// The board vanishes while the port settles, so the version request cannot
// be written: the board was lost, which is no failed request, and the next
// check uses the port it names, not the dead handle.
TEST_F(BoardLinkTest, BoardLostWhileThePortSettlesIsDisconnected) {
    BoardTimings timings = short_timings();
    timings.settle = 1s;
    use_timings(timings);
    auto unplugged = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(300ms);  // the port is open and settling by then
        board_.unplug();
    });
    EXPECT_NO_THROW(requests().check_arduino_connection("tm1638", board_.path()));
    unplugged.get();
    EXPECT_FALSE(link_->port_open());
    EXPECT_FALSE(link_->reader_started());
    EXPECT_EQ(frontend_->drain(),
              (std::vector<std::string>{connected_on(board_.path()), status("disconnected")}));

    PtyBoard other;
    auto answered = std::async(std::launch::async, [&other] {
        if (!other.read_until("v\n").empty()) other.write(version_1100);
    });
    requests().check_arduino_connection("tm1638", other.path());
    answered.get();
    EXPECT_EQ(frontend_->drain(),
              (std::vector<std::string>{connected_on(other.path()), status("flashed")}));
}

// A board that answers after the polls gave up: its late reply is no part
// of the line that follows it.
TEST_F(BoardLinkTest, ALateVersionReplySpoilsNoLine) {
    std::future<void> asked = std::async(std::launch::async, [this] { board_.read_until("v\n"); });
    requests().check_arduino_connection("tm1638", board_.path());
    asked.get();
    ASSERT_EQ(frontend_->drain(),
              (std::vector<std::string>{connected_on(board_.path()), status("wrong_firmware")}));
    board_.write(version_1100 + "i7\n");
    EXPECT_EQ(frontend_->next(), input(3, 1));
    board_.write(version_1100 + "i5\n");  // only one reply is ever late
    board_.write("i4\n");
    EXPECT_EQ(frontend_->next(), input(2, 0));
}

// Lines the board sends around the version request (a key pressed while the
// port settles, or just as the request goes out) neither hide the reply nor
// spoil the lines after it.
TEST_F(BoardLinkTest, BoardLinesAroundTheVersionReply) {
    const struct {
        const char* name;
        std::string before_request;
        std::string reply;
        // What the reader passes on after the verdict. Lines ahead of the reply are used up by the
        // check, so the "i7" rows relay nothing; "i5" comes after the reply and must survive the
        // change from check to reader, giving id 2 and value 1 (5 = 2 * 2 + 1).
        std::vector<std::string> relayed;
    } cases[] = {
        {"key line waiting before the request", "i7\n", version_1100, {}},
        {"key line before the reply", "", "i7\n" + version_1100, {}},
        {"key line across the request", "i7", "\n" + version_1100, {}},
        {"key line right after the reply", "", version_1100 + "i5\n", {input(2, 1)}},
    };
    for (const auto& c : cases) {
        // Sent before the check begins, so these bytes are older than the version request. In the
        // third row this is half a line, whose line feed comes only with the reply.
        board_.write(c.before_request);
        auto answered = answer_version(c.reply);
        requests().check_arduino_connection("tm1638", board_.path());
        answered.get();
        std::vector<std::string> expected{connected_on(board_.path()), status("flashed")};
        expected.insert(expected.end(), c.relayed.begin(), c.relayed.end());
        // A relayed line comes from the reader thread and may arrive after the check has returned,
        // so the messages are waited for one by one instead of drained.
        for (const auto& message : expected) EXPECT_EQ(frontend_->next(), message) << c.name;
        // A further line must come through whole: a leftover piece of the handshake would be glued
        // to its front and change or spoil the 12.
        board_.write("i12\n");
        EXPECT_EQ(frontend_->next(), input(6, 0)) << c.name;
        link_->stop_reader();
    }
}

// Starting the reader again, as a flash does, while one already runs.
TEST_F(BoardLinkTest, ResumingWhileAReaderRunsKeepsOneReader) {
    connect();
    link_->resume_after_flash("tm1638");
    link_->resume_after_flash("tm1638");
    EXPECT_TRUE(link_->reader_started());
    board_.write("i7\ni0\n");
    EXPECT_EQ(frontend_->next(), input(3, 1));
    EXPECT_EQ(frontend_->next(), input(0, 0));
    EXPECT_TRUE(frontend_->drain().empty());
}

// The first call finds no port and the second names one that cannot be opened. Neither gets a
// connected message, since that is sent only for a port that was opened.
TEST_F(BoardLinkTest, NoPortOrUnopenablePortReportsDisconnected) {
    requests().check_arduino_connection("tm1638", "auto_scan");
    requests().check_arduino_connection("tm1638", "/nonexistent/ttyUSB9");
    EXPECT_EQ(frontend_->drain(),
              (std::vector<std::string>{status("disconnected"), status("disconnected")}));
    EXPECT_FALSE(link_->reader_started());
}

TEST_F(BoardLinkTest, UnknownFirmwareIsMalformedAfterTheHandshake) {
    // The firmware name is judged only after the version exchange, so the board has to answer even
    // though the request is bound to fail.
    auto answered = answer_version(version_1100);
    EXPECT_THROW(requests().check_arduino_connection("uno", board_.path()), MalformedMessage);
    answered.get();
    // No reader, and the port is closed again; the next check reopens it.
    EXPECT_FALSE(link_->reader_started());
    // This also empties the queue, which connect() below compares as a whole.
    EXPECT_EQ(frontend_->drain(), std::vector<std::string>{connected_on(board_.path())});
    connect();
}

TEST_F(BoardLinkTest, RunAndOutputWriteCommands) {
    connect();
    // These go in as raw JSON, so parsing and dispatch are covered too. On the wire a run is the
    // line "s", and an output is "o" followed by the text.
    handlers_->handle_frontend_message(R"({"type": "run", "content": {"firmware": "tm1638"}})");
    EXPECT_EQ(board_.read_until("s\n", 2s), "s\n");
    handlers_->handle_frontend_message(R"({"type": "output", "content": "hello"})");
    EXPECT_EQ(board_.read_until("\n", 2s), "ohello\n");
    // A verified board needs no new check.
    EXPECT_TRUE(frontend_->drain().empty());
}

// The board takes the first letter of a line as the command, so a line break inside the text could
// otherwise smuggle in a run or a version request. Each line of the text gets its own "o": "A\ns"
// is written as "oA" and "os", never as a bare "s".
TEST_F(BoardLinkTest, OutputTextNeverMakesACommandOfItsOwn) {
    connect();
    // A carriage return, a line feed and the pair of both each count as one break. An empty line
    // in the middle is kept as a bare "o", a break at the very end adds no line, and an empty text
    // still sends one.
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {"A\ns", "oA\nos\n"},
        {"HI\r\nv", "oHI\nov\n"},
        {"a\rb\n\nc", "oa\nob\no\noc\n"},
        {"line\n", "oline\n"},
        {"", "o\n"},
    };
    for (const auto& c : cases) {
        requests().handle_output_message(c.text);
        std::string written;
        // Reads line by line until as many bytes have come as the row expects: "oA\nos\n" is 6
        // bytes, so two reads. An empty read ends the loop, so a missing line shows up as a failed
        // comparison, not as an endless wait.
        while (written.size() < c.written.size()) {
            const std::string line = board_.read_until("\n", 2s);
            if (line.empty()) break;
            written += line;
        }
        EXPECT_EQ(written, c.written) << c.text;
    }
}

TEST_F(BoardLinkTest, RunWithoutPortChecksFirst) {
    // The maker's name and vendor id lift the simulated board above a score of 0, without which
    // the scan would not offer it.
    set_port_lister([this] {
        return std::vector<PortInfo>{{board_.path(), {}, "Arduino", {}, {}, 0x2341}};
    });
    auto answered = answer_version(version_1100);
    requests().handle_run_message("tm1638");
    answered.get();
    EXPECT_EQ(board_.read_until("s\n", 2s), "s\n");
    // The order of the messages is the order of the steps: scan, open, verdict. The run command
    // goes out only after that verdict.
    const auto messages = frontend_->drain();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], R"({"type": "serial_scan", "content": [")" + board_.path() + R"("]})");
    EXPECT_EQ(messages[1], connected_on(board_.path()));
    EXPECT_EQ(messages[2], status("flashed"));
}

TEST_F(BoardLinkTest, RunOnAnUnverifiedBoardChecksThatBoardAgain) {
    // Another, better-ranked board is attached; the run must not wander off
    // to it from the board the frontend chose.
    set_port_lister([] {
        // A scan would choose this port and send a serial_scan message. The exact comparisons
        // below would fail on either.
        return std::vector<PortInfo>{{"/dev/ttyACM9", {}, "Arduino", {}, {}, 0x2341}};
    });
    auto answered = answer_version(version_1100);
    requests().check_arduino_connection("bread", board_.path());
    answered.get();
    ASSERT_EQ(frontend_->drain(),
              (std::vector<std::string>{connected_on(board_.path()), status("wrong_firmware")}));

    // The first verdict was wrong_firmware, so the run asks for the version once more and needs a
    // second answer.
    answered = answer_version(version_1100);
    requests().handle_run_message("tm1638");
    answered.get();
    EXPECT_EQ(frontend_->drain(),
              (std::vector<std::string>{connected_on(board_.path()), status("flashed")}));
    EXPECT_EQ(board_.read_until("s\n", 2s), "s\n");
}

// Unlike a run, an output without a port starts no check: the text is discarded without an
// exception or a message.
TEST_F(BoardLinkTest, OutputWithoutPortIsDropped) {
    EXPECT_NO_THROW(requests().handle_output_message("nobody listens"));
    EXPECT_TRUE(frontend_->drain().empty());
}

TEST_F(BoardLinkTest, RelaysInputAndStateLines) {
    connect();
    // An input number n becomes id n >> 1 and value n & 1. For 7 that is 3 and 1; for -3 it is -2
    // and 1, where a division rounding towards zero would give -1. In state lines, blanks before
    // the "s" and at the end are dropped but those right after it are kept. The last row's unknown
    // and blank lines are skipped without a message.
    const struct {
        // The degree sign's row is split into two literals because "C" is a hex digit and would be
        // read as part of the escape before it.
        std::string line;
        std::string message;
    } cases[] = {
        {"i7\n", R"({"type": "input", "content": {"id": 3, "value": 1}})"},
        {"i0\n", R"({"type": "input", "content": {"id": 0, "value": 0}})"},
        {"i-3\n", R"({"type": "input", "content": {"id": -2, "value": 1}})"},
        {"i +5\n", R"({"type": "input", "content": {"id": 2, "value": 1}})"},
        {"s\n", R"({"type": "state", "content": ""})"},
        {"sready\r\n", R"({"type": "state", "content": "ready"})"},
        {"  s padded  \n", R"({"type": "state", "content": " padded"})"},
        {"s25\xc2\xb0"
         "C\n",
         R"({"type": "state", "content": "25\u00b0C"})"},
        {"sbad\xff\n", R"({"type": "state", "content": "bad\ufffd"})"},
        {"hello board\n\n\r\nsafter\n", R"({"type": "state", "content": "after"})"},
    };
    for (const auto& c : cases) {
        board_.write(c.line);
        EXPECT_EQ(frontend_->next(), c.message) << c.line;
    }
    EXPECT_TRUE(frontend_->drain().empty());
}

TEST_F(BoardLinkTest, LineSplitAcrossWritesArrivesWhole) {
    connect();
    // If a pause ended the line, "i1" would be relayed as id 0 and value 1, and the "2" would be
    // lost. Joined, the pieces make 12: id 6, value 0.
    board_.write("i1");
    std::this_thread::sleep_for(300ms);  // longer than the check's read time-out
    board_.write("2\n");
    EXPECT_EQ(frontend_->next(), R"({"type": "input", "content": {"id": 6, "value": 0}})");
}

// The rest of a line too long to keep, up to its line feed, is no line of
// its own.
TEST_F(BoardLinkTest, OverlongLineIsDroppedUpToItsLineFeed) {
    connect();
    // Filled with "s" so that any piece wrongly taken for a line would itself be a valid state
    // line and arrive ahead of "ok".
    board_.write(std::string(100000, 's') + "\nsok\n");
    EXPECT_EQ(frontend_->next(), R"({"type": "state", "content": "ok"})");
}

// Line noise or a wrong speed garbles a key line now and then: the line is
// dropped, the board stays open, and the lines around it arrive.
TEST_F(BoardLinkTest, MalformedKeyLinesAreDroppedAndNothingElse) {
    connect();
    const std::string bad_lines[] = {"i",
                                     "ixyz",
                                     std::string("i\x00"
                                                 "4",
                                                 3),
                                     "i99999999999999999999999",
                                     "i6\ri",
                                     "i--3"};
    for (const std::string& bad : bad_lines) {
        board_.write("i7\n" + bad + "\ni2\n");
        EXPECT_EQ(frontend_->next(), input(3, 1)) << bad;
        EXPECT_EQ(frontend_->next(), input(1, 0)) << bad;
    }
    EXPECT_TRUE(frontend_->drain().empty());
    EXPECT_TRUE(link_->port_open());
}

// Every reopen asks the board what it runs: "flashed" only when it still
// runs what was verified before the loss.
TEST_F(BoardLinkTest, AReopenedBoardIsAskedForItsVersion) {
    frontend_->enable(Feature::reasons);
    const std::string bread_version("v\x02\x01\x00\x00", 5);
    const struct {
        const char* name;
        std::string reply;
        std::string verdict;
        bool still_known;
    } cases[] = {
        {"same firmware", version_1100, status("flashed"), true},
        {"other firmware", bread_version,
         R"({"type": "arduino_status", "content": "wrong_firmware", "reason": "the board runs )"
         R"(firmware version 2.1.0.0, expected 1.1.0.0 for tm1638"})",
         false},
        {"no answer", "",
         R"({"type": "arduino_status", "content": "wrong_firmware", "reason": "the board did )"
         R"x(not answer the version request: it runs other firmware (flash tm1638 to use it)"})x",
         false},
    };
    for (const auto& c : cases) {
        connect();
        board_.unplug();
        EXPECT_EQ(frontend_->next(), status("reconnecting")) << c.name;
        board_.plug();
        auto answered = answer_version(c.reply);
        answered.get();
        EXPECT_EQ(frontend_->next(), status("connected")) << c.name;
        EXPECT_EQ(frontend_->next(), c.verdict) << c.name;
        EXPECT_EQ(is_known(link_->firmware()), c.still_known) << c.name;
        link_->stop_reader();
        EXPECT_TRUE(frontend_->drain().empty()) << c.name;
    }
}

// Gone again before it could answer: nothing is announced, and the reader
// goes on reconnecting.
TEST_F(BoardLinkTest, ABoardLostAgainWhileReopeningIsNotAnnounced) {
    connect();
    board_.unplug();
    EXPECT_EQ(frontend_->next(), status("reconnecting"));
    board_.plug();
    auto lost_again = std::async(std::launch::async, [this] {
        board_.read_until("v\n");
        board_.plug();  // a new device: the reader's one is gone
    });
    lost_again.get();
    auto answered = answer_version(version_1100);
    answered.get();
    EXPECT_EQ(frontend_->next(), status("connected"));
    EXPECT_EQ(frontend_->next(), status("flashed"));
    EXPECT_TRUE(frontend_->drain().empty());
}

TEST_F(BoardLinkTest, UnpluggedBoardComingBackIsReconnected) {
    connect();
    board_.unplug();
    EXPECT_EQ(frontend_->next(), status("reconnecting"));
    board_.plug();
    auto answered = answer_version(version_1100);
    answered.get();
    EXPECT_EQ(frontend_->next(), status("connected"));
    EXPECT_EQ(frontend_->next(), status("flashed"));
}

// The kernel gives a board plugged back the next name while anything holds
// its old one: the reader follows the same board there, never another.
TEST_F(BoardLinkTest, TheBoardIsFollowedToItsNewName) {
    const PortInfo usb_board{board_.path(), {}, "Arduino", {}, {}, 0x2341, 0x0043, "A1B2", "1-1"};
    const auto same_board_as = [&](const std::string& device, std::optional<std::string> serial,
                                   std::optional<std::string> place) {
        PortInfo port = usb_board;
        port.device = device;
        port.serial_number = std::move(serial);
        port.usb_path = std::move(place);
        return port;
    };
    const struct {
        const char* name;
        bool serial_number;  // of the board being followed
        std::function<std::vector<PortInfo>(const std::string&)> listed_after;
        bool followed;
    } cases[] = {
        {"same serial number", true,
         [&](const std::string& next) {
             return std::vector<PortInfo>{same_board_as(next, "A1B2", "1-2")};
         },
         true},
        {"another serial number", true,
         [&](const std::string& next) {
             return std::vector<PortInfo>{same_board_as(next, "Z9", "1-1")};
         },
         false},
        {"no serial, same place", false,
         [&](const std::string& next) {
             return std::vector<PortInfo>{same_board_as(next, std::nullopt, "1-1")};
         },
         true},
        {"no serial, another place", false,
         [&](const std::string& next) {
             return std::vector<PortInfo>{same_board_as(next, std::nullopt, "1-3")};
         },
         false},
        {"no serial, two alike", false,
         [&](const std::string& next) {
             return std::vector<PortInfo>{same_board_as(next, std::nullopt, "1-1"),
                                          same_board_as("/dev/ttyACM7", std::nullopt, "1-1")};
         },
         false},
    };
    for (const auto& c : cases) {
        PtyBoard first;
        PtyBoard next;
        std::mutex mutex;
        std::vector<PortInfo> listed{same_board_as(
            first.path(), c.serial_number ? std::optional<std::string>("A1B2") : std::nullopt,
            "1-1")};
        set_port_lister([&] {
            std::lock_guard lock(mutex);
            return listed;
        });
        auto answered = std::async(std::launch::async, [&first] {
            if (!first.read_until("v\n").empty()) first.write(version_1100);
        });
        requests().check_arduino_connection("tm1638", first.path());
        answered.get();
        ASSERT_EQ(frontend_->drain(),
                  (std::vector<std::string>{connected_on(first.path()), status("flashed")}))
            << c.name;
        {
            std::lock_guard lock(mutex);
            listed = c.listed_after(next.path());
        }
        std::future<void> answered_next;
        if (c.followed) {
            answered_next = std::async(std::launch::async, [&next] {
                if (!next.read_until("v\n", 5s).empty()) next.write(version_1100);
            });
        }
        first.unplug();
        EXPECT_EQ(frontend_->next(), status("reconnecting")) << c.name;
        if (c.followed) {
            EXPECT_EQ(frontend_->next(), connected_on(next.path())) << c.name;
            EXPECT_EQ(frontend_->next(), status("flashed")) << c.name;
            EXPECT_EQ(link_->port_name(), next.path()) << c.name;
            // The frontend's requests go to the board where it is now.
            requests().handle_output_message("hi");
            answered_next.get();
            EXPECT_EQ(next.read_until("ohi\n", 5s), "ohi\n") << c.name;
        } else {
            EXPECT_EQ(frontend_->next(), status("disconnected")) << c.name;
            // Nothing was written to the other board.
            EXPECT_EQ(next.read_until("\n", 100ms), "") << c.name;
        }
        link_->stop_reader();
        frontend_->drain();
        set_port_lister({});
    }
}

// A frontend that answers "reconnecting" at once (with "run" or "output")
// must find the lost port closed, not write to it and fail.
TEST_F(BoardLinkTest, ThePortIsLetGoBeforeReconnectingIsSaid) {
    class Observer : public quorvane::testing::FakeFrontend {
      public:
        explicit Observer(const BoardLink& link) : link_(link) {}
        void send(std::string text) override {
            if (text == status("reconnecting")) {
                open_when_told = link_.port_open();
                held_when_told = descriptor_open_on(device);
            }
            FakeFrontend::send(std::move(text));
        }
        std::string device;
        std::atomic<bool> open_when_told{true};
        std::atomic<bool> held_when_told{true};

      private:
        const BoardLink& link_;
    };
    connect();
    const auto observer = std::make_shared<Observer>(*link_);
    observer->device = std::filesystem::canonical(board_.path()).string();
    frontends_.open(observer);
    board_.unplug();
    EXPECT_EQ(observer->until(status("reconnecting")).size(), 2u);  // the greeting first
    EXPECT_FALSE(observer->open_when_told);
    // Not even the reader's own descriptor is left: while one is open, a
    // kernel keeps the device's number and a board plugged back gets
    // another name.
    EXPECT_FALSE(observer->held_when_told);
}

TEST_F(BoardLinkTest, UnpluggedBoardNeverComingBackGivesUp) {
    connect();
    board_.unplug();
    // Giving up sends one final status however many attempts were made, and it clears the port
    // name and the firmware, so a later request starts from nothing.
    EXPECT_EQ(frontend_->until(status("disconnected")),
              (std::vector<std::string>{status("reconnecting"), status("disconnected")}));
    link_->stop_reader();  // the reader has ended by itself; joining it is immediate
    EXPECT_FALSE(link_->port_open());
    EXPECT_FALSE(link_->port_name());
    EXPECT_FALSE(is_known(link_->firmware()));
}

// /dev/ptmx is a terminal that any name may lead to once checked, and that
// is never a board (each open makes a new pseudo-terminal).
TEST_F(BoardLinkTest, ReopenJudgesWhereTheNameLeadsNow) {
    connect();
    board_.unplug();
    // The name exists again and leads to a terminal, but a different one. The reader must look at
    // the target anew at each reopen and end as if the board had never returned.
    std::filesystem::create_symlink("/dev/ptmx", board_.path());
    EXPECT_EQ(frontend_->until(status("disconnected")),
              (std::vector<std::string>{status("reconnecting"), status("disconnected")}));
    link_->stop_reader();
    EXPECT_FALSE(link_->port_open());
    EXPECT_FALSE(link_->port_name());
}

TEST_F(BoardLinkTest, ReleasedPortIsTheDeviceJudgedThen) {
    connect();
    EXPECT_EQ(link_->let_go_for_flash().device, std::filesystem::canonical(board_.path()).string());
    EXPECT_EQ(link_->port_name(), board_.path());

    std::filesystem::remove(board_.path());
    std::filesystem::create_symlink("/dev/ptmx", board_.path());
    const auto refused = link_->let_go_for_flash();
    EXPECT_EQ(refused.device, std::nullopt);
    // The flash is told why, not that there is no board.
    EXPECT_EQ(refused.reason, "refused to use " + board_.path() +
                                  " as the board port: it is the pseudo-terminal multiplexer");
    EXPECT_FALSE(link_->port_name());
}

// Joining the group that owns the device is the advice, unless that group is
// root's or has no name.
TEST(PortOpenError, NamesOnlyAnUnprivilegedOwningGroup) {
    // getgrnam returns storage that a later group lookup may overwrite, so the id is copied out at
    // once.
    const struct group* dialout = ::getgrnam("dialout");
    if (!dialout) GTEST_SKIP() << "no dialout group here";
    const gid_t dialout_gid = dialout->gr_gid;
    const quorvane::testing::TempDir dir("quorvane-port-owner");
    const std::string name = (dir / "ttyUSB0").string();
    // An empty ordinary file will do as the device, since only its owning group matters here.
    std::ofstream(name) << "";
    const std::string denied = "could not open port " + name + ": [Errno 13] Permission denied";
    const std::string no_group = denied + " (your user needs to be given access to " + name + ")";
    const struct {
        gid_t owner;
        std::string text;
    } cases[] = {
        {dialout_gid, denied + " (add your user to the 'dialout' group, which owns " + name +
                          ", then log out and back in)"},
        {0, no_group},
        {54321, no_group},  // no such group
    };
    for (const auto& c : cases) {
        // Giving a file to another group usually needs privileges, so the test is skipped where
        // that fails. The owning user stays the same.
        if (::chown(name.c_str(), ::geteuid(), c.owner) != 0) GTEST_SKIP() << "cannot chown";
        EXPECT_EQ(port_open_error(name, EACCES), c.text) << c.owner;
    }
    // The text follows the error code passed in, not the file, which still exists. Advice about
    // access belongs to EACCES alone.
    EXPECT_EQ(port_open_error(name, ENOENT),
              "could not open port " + name + ": [Errno 2] No such file or directory");
}

TEST_F(BoardLinkTest, StopEndsEveryWaitOfTheReader) {
    // Waiting for bytes, and in the middle of a long wait between reopens:
    // either would hang this test if a stop had to wait it out.
    BoardTimings timings = short_timings();
    timings.retry_wait = std::chrono::hours(1);
    use_timings(timings);
    connect();
    board_.write("i1");  // a partial line waiting for its line feed
    link_->stop_reader();
    EXPECT_FALSE(link_->reader_started());

    board_.plug();
    connect();
    board_.unplug();
    // This message shows that the reader has noticed the loss. With nothing plugged in, it then
    // faces the hour between attempts, which the stop has to cut short.
    EXPECT_EQ(frontend_->next(), status("reconnecting"));
    link_->stop_reader();
    EXPECT_FALSE(link_->reader_started());
}

TEST_F(BoardLinkTest, ReaderRelaysWhileHandlersWrite) {
    // Both threads use the port and the state at once (ThreadSanitizer
    // watches this one).
    connect();
    // The board sends while the test's own thread writes outputs, so relaying and writing overlap
    // on one port.
    auto writer = std::async(std::launch::async, [this] {
        for (int i = 0; i < 200; ++i) board_.write("i" + std::to_string(i) + "\n");
    });
    for (int i = 0; i < 200; ++i) requests().handle_output_message("x" + std::to_string(i));
    writer.get();
    // Each line must arrive once and in order; the last, 199, is id 99 and value 1.
    for (int i = 0; i < 200; ++i) {
        const auto message = frontend_->next();
        ASSERT_TRUE(message);
        EXPECT_EQ(*message, R"({"type": "input", "content": {"id": )" + std::to_string(i >> 1) +
                                R"(, "value": )" + std::to_string(i & 1) + "}}");
    }
    EXPECT_FALSE(board_.read_until("ox199\n").empty());
}

}  // namespace
