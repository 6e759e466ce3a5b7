/*
 * Sends flash requests as JSON text through the message handlers and checks the outcome in three
 * places: the messages the frontend got, the record the fake avrdude left on disk, and the state
 * of the board link. Environment variables choose how the fake behaves, so they have to be set
 * before a message is handled and gone before the next test. Cases that share a test must also
 * reset what the last one left: the remembered port name, the fake's record, and a reader that
 * came back after a successful flash. Answers are compared as exact JSON text, so spacing and key
 * order count.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "agent_fixture.hpp"
#include "avrdude.hpp"
#include "board_link.hpp"
#include "discovery.hpp"
#include "fake_avrdude_record.hpp"
#include "files.hpp"
#include "flashing.hpp"
#include "processes.hpp"
#include "requests.hpp"
#include "scoped_env.hpp"
#include "wait.hpp"
#include "wire_texts.hpp"

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

// A small image the agent's check accepts, as avr-objcopy writes one.
const std::string image_text =
    ":100000000C9434000C943E000C943E000C943E0082\n"
    ":00000001FF\n";

// The port is pasted in without escaping, so it must hold no quote or backslash: "/dev/pts/3"
// gives content ["/dev/pts/3"].
std::string scan(const std::string& port) {
    return R"({"type": "serial_scan", "content": [")" + port + R"("]})";
}
// The text in extra lands after the closed content object, beside "type", so it must begin with a
// comma. Both arguments go in as raw JSON: a backslash in a firmware name has to be written as an
// escape, and a quote would end the string early.
std::string flash_message(const std::string& firmware, const std::string& extra = "") {
    return R"({"type": "flash", "content": {"model": "uno", "firmware": ")" + firmware + "\"}" +
           extra + "}";
}

// Tests compare this list whole, so the order and the number of arguments count as much as their
// values. The image path is not an argument of its own but sits inside the last one: "/tmp/x.hex"
// becomes "flash:w:/tmp/x.hex:i".
std::vector<std::string> expected_args(const std::string& port, const std::string& speed,
                                       const std::string& image) {
    return {"-v",
            "-V",
            "-p",
            "atmega328p",
            "-c",
            "arduino",
            "-P",
            port,
            "-b",
            speed,
            "-D",
            "-U",
            "flash:w:" + image + ":i"};
}

// Gives each test a temporary directory with two parts: "record", which the fake writes into, and
// "share", a bundle whose single usable image is tm1638. A test normally remembers a port or sets
// a port lister, sends one message, and then reads the answers first and the record second.
class FlashTest : public AgentTest {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        std::filesystem::create_directories(record());
        // An output file stream creates no folders, so this one must exist before the image is
        // written; otherwise the write would fail silently and the tm1638 tests would find no
        // image.
        std::filesystem::create_directories(bundle() / "firmware" / "tm1638");
        std::ofstream(bundle() / "firmware" / "tm1638" / "main.hex") << image_text;
        set_bundle_dir(bundle());
    }

    void TearDown() override {
        AgentTest::TearDown();
        // These are set with plain setenv in the tests and would otherwise leak into the next one.
        // Removing a name that was not set does no harm, so a test need not say which it used. A
        // new variable set with plain setenv belongs in this list; one held by a ScopedEnv does
        // not.
        for (const char* name : {"FAKE_AVRDUDE_HANG", "FAKE_AVRDUDE_EXIT", "FAKE_AVRDUDE_STDERR"}) {
            ::unsetenv(name);
        }
    }

    std::filesystem::path record() const { return work_ / "record"; }
    // What avrdude is given for the board: the device its symlink leads to.
    std::string device() const { return std::filesystem::canonical(board_.path()).string(); }
    std::filesystem::path bundle() const { return work_ / "share"; }
    // Built as text, because it is compared with the path inside avrdude's last argument character
    // by character.
    std::string delivered_image() const { return bundle().string() + "/firmware/tm1638/main.hex"; }

    // What the fake avrdude was called with; none when it never ran.
    std::optional<std::vector<std::string>> avrdude_args() const {
        // The file's absence is the sign that avrdude was not started, so this is meaningful only
        // if no earlier run in the same test left a record behind.
        const auto text = read_file(record() / "args");
        if (!text) return std::nullopt;
        return lines_of(*text);
    }
    // Needed between runs of one test: without it the arguments of an earlier run could pass for
    // those of a later one that never started. The directory is made again at once because the
    // fake records into it.
    void forget_avrdude_run() const {
        std::filesystem::remove_all(record());
        std::filesystem::create_directories(record());
    }

    // With a name remembered, a flash goes straight to that port; without one the ports are listed
    // first and a serial_scan message precedes the answer. Tests that expect a single message
    // therefore call this first.
    void keep_port_name(const std::string& name) { link_->set_port_name(name); }
    std::optional<std::string> kept_port_name() { return link_->port_name(); }
    bool port_open() { return link_->port_open(); }

    // A board whose reader is running after a check that found "tm1638".
    void connect_board() {
        // The reply has to come from another thread, because the check runs in this one. It is
        // started beforehand so that it is already waiting when the request "v" arrives.
        auto answered = answer_version();
        requests().check_arduino_connection("tm1638", board_.path());
        answered.get();
        // A failed ASSERT only leaves this helper; the calling test goes on. The drain also means
        // that earlier messages must have been taken before this is called, or the exact
        // comparison fails.
        ASSERT_EQ(frontend_->drain(),
                  (std::vector<std::string>{connected_on(board_.path()), status("flashed")}));
    }
    // The caller must keep the future: one from std::async waits in its destructor, so dropping it
    // would block right here, before anything had been asked. If no request arrives, the read
    // comes back empty and nothing is written.
    std::future<void> answer_version() {
        return std::async(std::launch::async, [this] {
            if (!board_.read_until("v\n").empty()) board_.write(version_1100);
        });
    }

    TempDir work_{"quorvane-flash-test"};
    // The fake avrdude comes first on the search path; tests may change it.
    ScopedEnv path_{"PATH", std::string(FAKE_AVRDUDE_DIR) + ":" + ::getenv("PATH")};
    // Its initialiser calls record(), which reads work_. Members are initialised in the order they
    // are declared, so this one must stay below work_.
    ScopedEnv record_to_{"FAKE_AVRDUDE_RECORD", record().string()};
    PtyBoard board_;
};

TEST_F(FlashTest, RemoteFlashPassesTheExactArgumentList) {
    const std::string port = board_.path();
    set_port_lister([&] { return std::vector<PortInfo>{{port, {}, "Arduino", {}, {}, 0x2341}}; });
    ::setenv("FAKE_AVRDUDE_EXIT", "1", 1);  // keeps the reader out of the way
    // Leaving both options out gives the same 115200 as naming "v2" and "remote"; only "v1" lowers
    // the speed to 57600.
    const struct {
        std::string extra;
        std::string speed;
    } cases[] = {
        {"", "115200"},
        {R"(, "programmer": "v2", "execution_mode": "remote")", "115200"},
        {R"(, "programmer": "v1")", "57600"},
    };
    // A failed flash keeps the port it found, so the name is cleared for each case; otherwise the
    // second case would skip the scan and its expected message would be missing.
    for (const auto& c : cases) {
        { link_->set_port_name(std::nullopt); }
        forget_avrdude_run();
        handlers_->handle_frontend_message(flash_message("tm1638", c.extra));
        EXPECT_EQ(frontend_->drain(), (std::vector<std::string>{scan(port), flash_fail}))
            << c.extra;
        EXPECT_EQ(avrdude_args(), expected_args(device(), c.speed, delivered_image())) << c.extra;
        // The fake copies the file named by -U, so equal contents show that the path led to a
        // readable image while avrdude ran, not just that it was spelled right.
        EXPECT_EQ(read_file(record() / "image"), image_text) << c.extra;
    }
}

TEST_F(FlashTest, RefusedRequestsNeverStartAvrdude) {
    const std::string port = board_.path();
    // A port is at hand, so the failure comes from the request itself and not from having no
    // board; with no port the answer would be "disconnected".
    keep_port_name(port);
    // Three groups: option values that are unknown or of the wrong type, where null is refused
    // although a missing option is fine; firmware names that are empty, dots or hold a separator,
    // and so could lead out of the firmware folder; and accelerate requests whose image is
    // missing, not a string, or holds nothing but the end-of-file record. In the raw string the
    // doubled backslash is JSON for a single one.
    const struct {
        std::string firmware;
        std::string extra;
    } cases[] = {
        {"tm1638", R"(, "programmer": "v3")"},
        {"tm1638", R"(, "programmer": 2)"},
        {"tm1638", R"(, "execution_mode": "turbo")"},
        {"tm1638", R"(, "execution_mode": null)"},
        {"..", ""},
        {".", ""},
        {"", ""},
        {"a/b", ""},
        {"../../../../etc", ""},
        {R"(a\\b)", ""},
        {"tm1638", R"(, "execution_mode": "accelerate")"},
        {"tm1638", R"(, "execution_mode": "accelerate", "hex": 5)"},
        {"tm1638", R"(, "execution_mode": "accelerate", "hex": ":00000001FF\n")"},
        {"bread", ""},  // a firmware the agent knows, with no image shipped
    };
    for (const auto& c : cases) {
        handlers_->handle_frontend_message(flash_message(c.firmware, c.extra));
        EXPECT_EQ(frontend_->drain(), std::vector<std::string>{flash_fail})
            << c.firmware << c.extra;
        // The record need not be cleared between cases, since it must stay empty through all of
        // them.
        EXPECT_FALSE(avrdude_args()) << c.firmware << c.extra;
        EXPECT_EQ(kept_port_name(), port) << c.firmware << c.extra;
        EXPECT_FALSE(link_->reader_started()) << c.firmware << c.extra;
    }
}

// An unknown programmer is refused only after the running reader was stopped and the port closed,
// but the name is kept so that a later flash finds the same board. A bad bundled image is
// different: it is refused while the board stays connected, as the next test shows.
TEST_F(FlashTest, RefusedRequestStillFreesTheBoardFirst) {
    connect_board();
    handlers_->handle_frontend_message(flash_message("tm1638", R"(, "programmer": "v3")"));
    const auto messages = frontend_->drain();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), flash_fail);
    EXPECT_LE(messages.size(), 2u);  // at most one "reconnecting" from the reader on its way out
    EXPECT_FALSE(link_->reader_started());
    EXPECT_FALSE(port_open());
    EXPECT_EQ(kept_port_name(), board_.path());
    EXPECT_FALSE(avrdude_args());
}

// A bundled image is checked like a frontend's, before the board lets go of
// its port: the board stays connected and its lines keep coming.
TEST_F(FlashTest, RefusedBundledImageLeavesTheBoardConnected) {
    const auto firmware = bundle() / "firmware";
    std::filesystem::create_directories(firmware / "broken");
    std::ofstream(firmware / "broken" / "main.hex") << image_text << ":00000001FF\n";
    std::filesystem::create_directories(firmware / "bread");  // the folder, but no image
    handlers_->handle_frontend_message(R"({"type": "features", "content": ["reasons"]})",
                                       frontend_.get());
    // This answer must be taken here, because connect_board compares everything still waiting with
    // its own two messages.
    ASSERT_EQ(frontend_->next(), R"({"type": "features", "content": ["reasons"]})");
    connect_board();
    // "broken" has an image that fails the check, "bread" a folder without an image, and the last
    // name no folder at all; the latter two get the same reason. That name is sent as UTF-8, while
    // the reason comes back with the letter as a JSON escape.
    const struct {
        std::string firmware;
        std::string reason;  // in JSON
    } cases[] = {
        {"broken", "bad image for firmware broken: line 3: text after the end-of-file record"},
        {"bread", "no image for firmware bread"},
        {"s\u00f3_um", R"(no image for firmware s\u00f3_um)"},  // as JSON writes it
    };
    for (const auto& c : cases) {
        handlers_->handle_frontend_message(flash_message(c.firmware));
        EXPECT_EQ(frontend_->drain(),
                  std::vector<std::string>{R"({"type": "flash", "content": "fail", "reason": ")" +
                                           c.reason + R"(", "kind": "bad_image"})"})
            << c.firmware;
        EXPECT_FALSE(avrdude_args()) << c.firmware;
        EXPECT_TRUE(link_->reader_started()) << c.firmware;
        EXPECT_TRUE(port_open()) << c.firmware;
        // A line that still arrives proves more than the two flags above: the reader is really
        // reading this port.
        board_.write("i7\n");
        EXPECT_EQ(frontend_->next(), input(3, 1)) << c.firmware;
    }
}

// avrdude names the file it was given; for an image the frontend sent that
// is a temporary file the user never saw, and the reason says "the image".
TEST_F(FlashTest, FailureReasonsSayTheImageRatherThanItsTemporaryPath) {
    handlers_->handle_frontend_message(R"({"type": "features", "content": ["reasons"]})",
                                       frontend_.get());
    ASSERT_EQ(frontend_->next(), R"({"type": "features", "content": ["reasons"]})");
    // The first complaint is a known one and gets its own wording, with avrdude's text in
    // brackets. The second has no special wording: its last line alone is reported, with "avrdude:
    // " taken off and "avrdude failed: " put in front. In both, the path has become "the image".
    const struct {
        const char* err;
        const char* reason;
    } cases[] = {
        {"avrdude error: no valid record found in Intel Hex file {image}\n",
         "the image is not valid Intel HEX (no valid record found in Intel Hex file the image)"},
        {"avrdude: reading input file {image} for flash\navrdude: write to {image} failed\n",
         "avrdude failed: write to the image failed"},
    };
    // In a raw string \n stays two characters, which is the JSON escape; a real line break inside
    // a JSON string would not be valid.
    const std::string image_json = R"(:100000000C9434000C943E000C943E000C943E0082\n:00000001FF\n)";
    ScopedEnv exit_status("FAKE_AVRDUDE_EXIT", "1");
    for (const auto& c : cases) {
        keep_port_name(board_.path());
        forget_avrdude_run();
        ScopedEnv err("FAKE_AVRDUDE_STDERR", c.err);
        handlers_->handle_frontend_message(flash_message(
            "tm1638", R"(, "execution_mode": "accelerate", "hex": ")" + image_json + "\""));
        EXPECT_EQ(frontend_->next(), R"({"type": "flash", "content": "fail", "reason": ")" +
                                         std::string(c.reason) + R"(", "kind": "flash_failed"})")
            << c.err;
        EXPECT_TRUE(read_file(record() / "image_path")) << "avrdude did not run";
    }
}

// The image comes with the request, so it has to be written to a file for avrdude and removed
// again however the run ends. The fake notes the path, the contents and the directory's mode while
// it runs; the test looks at the disk afterwards.
TEST_F(FlashTest, AccelerateImageLivesInAPrivateDirectoryOnlyWhileAvrdudeRuns) {
    // What was checked is what avrdude reads: line ends, blank lines and the
    // digits' case reach the file unchanged.
    const std::string hex = ":100000000c9434000C943E000C943E000C943E0082\r\n\r\n:00000001FF\n \t\n";
    // The same text as hex, spelled with JSON escapes. Change both together, or the comparison of
    // the recorded image fails.
    const std::string hex_json = R"(:100000000c9434000C943E000C943E000C943E0082\r\n\r\n)"
                                 R"(:00000001FF\n \t\n)";
    for (const char* exit_status : {"0", "1"}) {
        keep_port_name(board_.path());
        forget_avrdude_run();
        ::setenv("FAKE_AVRDUDE_EXIT", exit_status, 1);
        handlers_->handle_frontend_message(flash_message(
            "tm1638", R"(, "execution_mode": "accelerate", "hex": ")" + hex_json + "\""));
        // Converting one side to std::string compares the characters; two plain pointers would be
        // compared as addresses.
        EXPECT_EQ(frontend_->next(), exit_status == std::string("0") ? flash_success : flash_fail);

        // If avrdude never ran, this becomes an empty path, and the checks below fail with a
        // message instead of an exception ending the test.
        const std::filesystem::path image = read_file(record() / "image_path").value_or("");
        EXPECT_EQ(image.filename(), "accelerate.hex");
        EXPECT_EQ(avrdude_args(), expected_args(device(), "115200", image.string()));
        EXPECT_EQ(read_file(record() / "image"), hex);
        // to_string writes decimal, so octal 0700 is compared as "448", which is how the mode is
        // recorded.
        EXPECT_EQ(read_file(record() / "image_dir_mode"), std::to_string(0700));
        // The whole directory must be gone, not just the file in it, after a failure as well as
        // after a success.
        EXPECT_FALSE(std::filesystem::exists(image.parent_path())) << image;
        // After exit status 0 a reader is running again; it is stopped and its messages dropped so
        // that the second case begins with a quiet link.
        link_->stop_reader();
        frontend_->drain();
    }
}

TEST(FlashFailureRecord, HoldsEachErrorLineOnAContinuationLine) {
    using Lines = std::vector<std::string>;
    // The text is trimmed as a whole and then split, so "  first" loses its indent while "  second
    // " keeps its spaces, and an empty line in the middle stays while those at the ends go. CR LF
    // counts as one line end and a lone CR as another. Text with nothing but white space still
    // gives one empty continuation line.
    const struct {
        std::string err;
        Lines more;
    } cases[] = {
        {"", {""}},
        {" \n\t\n", {""}},
        {"one", {"one"}},
        {"\n  first\r\n  second \n\nlast\n\n", {"first", "  second ", "", "last"}},
        {"a\rb", {"a", "b"}},
    };
    for (const auto& c : cases) {
        const LogLines record = flash_failure_record(c.err);
        EXPECT_EQ(record.first, "Flashing device fail: ") << c.err;
        EXPECT_EQ(record.more, c.more) << c.err;
    }
}

TEST_F(FlashTest, NonZeroExitAnswersFailAndLogsAvrdudesErrors) {
    keep_port_name(board_.path());
    ::setenv("FAKE_AVRDUDE_EXIT", "1", 1);
    ::setenv("FAKE_AVRDUDE_STDERR", "avrdude: ser_open(): can't open device\n  stk500_recv()\n", 1);
    ::testing::internal::CaptureStderr();
    handlers_->handle_frontend_message(flash_message("tm1638"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(frontend_->drain(), std::vector<std::string>{flash_fail});
    // The first line ends in a space, and each error line follows on its own line behind a tab.
    // The second one keeps its own two spaces after that tab, and the final line break of the text
    // adds no empty entry.
    EXPECT_NE(log.find("ERROR:quorvane:Flashing device fail: \n\tavrdude: ser_open(): can't open "
                       "device\n\t  stk500_recv()\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(link_->reader_started());
    EXPECT_EQ(kept_port_name(), board_.path());
}

// The limits are 6 s in the agent; here they are shortened to one.
TEST_F(FlashTest, HangingAvrdudeIsKilledAfterItsLimit) {
    // Only the first two limits are short; the third, at 120 s, is far beyond the bounds checked
    // below, so it cannot be what ends this run.
    use_avrdude_limits({1s, 1s, 120s});
    keep_port_name(board_.path());
    ::setenv("FAKE_AVRDUDE_HANG", "1", 1);
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    handlers_->handle_frontend_message(flash_message("tm1638"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    const double elapsed = seconds_since(start);
    EXPECT_EQ(frontend_->drain(), std::vector<std::string>{flash_fail});
    // The lower bound leaves a little slack under the 1 s limit. The upper one allows for killing
    // and clearing up, yet stays below the agent's normal 6 s, so the test fails if the shortened
    // limits are not used.
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 4.0);
    EXPECT_NE(log.find("ERROR:quorvane:Flashing device timed out: "), std::string::npos) << log;

    const auto pids = fake_avrdude_pids(record());
    ASSERT_TRUE(pids);
    const auto [child, its_child] = *pids;
    const pid_t grandchild = its_child;  // a lambda may not capture a binding
    // The child belongs to this process and must have been reaped already, so even a zombie counts
    // as a failure. The grandchild is reaped by some other process, which may take a moment, so it
    // is polled and a zombie is accepted.
    EXPECT_TRUE(process_gone(child, false));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild, true); }));
}

// The bar grows every 250 ms, well inside the 1 s limits, so three seconds of it must pass
// although the run as a whole takes longer than either. In the second case the bar ends and the
// fake then hangs, which must still be noticed.
TEST_F(FlashTest, AvrdudeMakingProgressIsNotCutShort) {
    use_avrdude_limits({1s, 1s, 120s});
    const struct {
        const char* progress_seconds;
        bool hang_after;
        std::string answer;
    } cases[] = {
        {"3", false, flash_success},  // longer than the time-out, progressing all along
        {"1", true, flash_fail},      // then stands still: ended 1 s later
    };
    for (const auto& c : cases) {
        // The reader started after a flash forgets a port it cannot reopen.
        keep_port_name(board_.path());
        ScopedEnv progress("FAKE_AVRDUDE_PROGRESS_SECONDS", c.progress_seconds);
        if (c.hang_after) ::setenv("FAKE_AVRDUDE_HANG", "1", 1);
        handlers_->handle_frontend_message(flash_message("tm1638"));
        ::unsetenv("FAKE_AVRDUDE_HANG");
        // The list holds everything up to the answer, so the comparison also shows that nothing
        // was sent before it.
        EXPECT_EQ(frontend_->until(c.answer), std::vector<std::string>{c.answer})
            << c.progress_seconds;
        link_->stop_reader();
        frontend_->drain();
    }
}

TEST_F(FlashTest, FlashGoesToTheCheckedBoardAndTheReaderComesBack) {
    // A better-ranked port elsewhere must not receive the firmware.
    set_port_lister([] {
        return std::vector<PortInfo>{{"/dev/ttyACM0", {}, "Arduino", {}, {}, 0x2341}};
    });
    connect_board();
    board_.write("i7\n");
    // Taking this message shows the reader is at work before the flash and keeps it out of the
    // answers compared later.
    EXPECT_EQ(frontend_->next(), R"({"type": "input", "content": {"id": 3, "value": 1}})");

    // The reopened board is asked what it runs now.
    auto asked_after_flash = answer_version();
    handlers_->handle_frontend_message(flash_message("tm1638"));
    const auto answered = frontend_->until(flash_success);
    ASSERT_FALSE(answered.empty());
    EXPECT_LE(answered.size(), 2u) << answered.front();  // possibly one "reconnecting"
    EXPECT_EQ(avrdude_args(), expected_args(device(), "115200", delivered_image()));
    // Waits until the version reply has been written, since "flashed" depends on it; "connected"
    // is sent for the reopened port before that.
    asked_after_flash.get();
    EXPECT_EQ(frontend_->next(), status("connected"));
    EXPECT_EQ(frontend_->next(), status("flashed"));
    EXPECT_EQ(kept_port_name(), board_.path());

    // As after every flash, "run" checks the version first, on this same
    // board, though a better-ranked port is still listed.
    auto answered_version = answer_version();
    handlers_->handle_frontend_message(R"({"type": "run", "content": {"firmware": "tm1638"}})");
    answered_version.get();
    // The helper thread must be finished before this read, because both take bytes from the same
    // board and one could swallow what the other waits for.
    EXPECT_EQ(board_.read_until("s\n", 5s), "s\n");
    EXPECT_EQ(frontend_->drain(),
              (std::vector<std::string>{connected_on(board_.path()), status("flashed")}));
}

// A frontend's own image (a student's) is not taken for the firmware it
// named: the reopened board's answer decides.
TEST_F(FlashTest, FlashedIsSaidOnlyWhenTheBoardAnswersSo) {
    handlers_->handle_frontend_message(R"({"type": "features", "content": ["reasons"]})",
                                       frontend_.get());
    ASSERT_EQ(frontend_->next(), R"({"type": "features", "content": ["reasons"]})");
    connect_board();
    const std::string image_json = R"(:100000000C9434000C943E000C943E000C943E0082\n:00000001FF\n)";
    // Reads the request but writes no reply, unlike answer_version, so the board looks like one
    // with other firmware.
    auto asked = std::async(std::launch::async, [this] { board_.read_until("v\n"); });
    handlers_->handle_frontend_message(flash_message(
        "tm1638", R"(, "execution_mode": "accelerate", "hex": ")" + image_json + "\""));
    ASSERT_FALSE(frontend_->until(flash_success).empty());
    asked.get();
    EXPECT_EQ(frontend_->next(), status("connected"));
    // The text itself contains a bracket followed by a quote, which would end an ordinary raw
    // string; the last piece therefore uses the delimiter x.
    EXPECT_EQ(frontend_->next(),
              R"({"type": "arduino_status", "content": "wrong_firmware", "reason": "the board )"
              R"(did not answer the version request: it runs other firmware (flash tm1638 to )"
              R"x(use it)"})x");
    // The request named tm1638 and avrdude succeeded, yet the link must not hold that name without
    // an answer from the board.
    EXPECT_FALSE(is_known(link_->firmware()));
}

// avrdude cut short by a signal printed half a progress bar last: the
// reason says how it ended.
TEST_F(FlashTest, AvrdudeEndedBySignalSaysHow) {
    handlers_->handle_frontend_message(R"({"type": "features", "content": ["reasons"]})",
                                       frontend_.get());
    ASSERT_EQ(frontend_->next(), R"({"type": "features", "content": ["reasons"]})");
    // Signal 9 is sent from outside and is put down to another program; signal 11 is the program's
    // own crash. Neither reason quotes the unfinished bar.
    const struct {
        const char* signal;
        const char* reason;
    } cases[] = {
        {"9",
         "avrdude was ended by another program (signal 9, SIGKILL: Killed) before it "
         "finished"},
        {"11", "avrdude crashed (signal 11, SIGSEGV: Segmentation fault) before it finished"},
    };
    ScopedEnv err("FAKE_AVRDUDE_STDERR", "Writing | ######");
    for (const auto& c : cases) {
        keep_port_name(board_.path());
        ScopedEnv signal("FAKE_AVRDUDE_SIGNAL", c.signal);
        handlers_->handle_frontend_message(flash_message("tm1638"));
        EXPECT_EQ(frontend_->next(), R"({"type": "flash", "content": "fail", "reason": ")" +
                                         std::string(c.reason) + R"(", "kind": "flash_failed"})")
            << c.signal;
    }
}

// The first flash finds the port by a scan and remembers it even though avrdude fails. The second
// therefore sends no scan message and still reaches the same device.
TEST_F(FlashTest, FailureKeepsThePortForTheNextFlash) {
    const std::string port = board_.path();
    set_port_lister([&] { return std::vector<PortInfo>{{port, {}, "Arduino", {}, {}, 0x2341}}; });
    ::setenv("FAKE_AVRDUDE_EXIT", "1", 1);
    handlers_->handle_frontend_message(flash_message("tm1638"));
    EXPECT_EQ(frontend_->drain(), (std::vector<std::string>{scan(port), flash_fail}));
    forget_avrdude_run();
    handlers_->handle_frontend_message(flash_message("tm1638"));
    EXPECT_EQ(frontend_->drain(), std::vector<std::string>{flash_fail});
    EXPECT_EQ(avrdude_args(), expected_args(device(), "115200", delivered_image()));
    EXPECT_FALSE(link_->reader_started());
}

TEST_F(FlashTest, WithoutAnyPortTheAnswerIsDisconnected) {
    // An empty port list gives no scan message at all. Ports without a suitable one among them are
    // reported as an empty scan first; in both cases the last word is "disconnected", not a failed
    // flash.
    const struct {
        const char* name;
        std::vector<PortInfo> ports;
        std::vector<std::string> messages;
    } cases[] = {
        {"no ports", {}, {status("disconnected")}},
        {"no candidate",
         {{"/dev/ttyS0", {}, {}, {}, {}, {}}},
         {R"({"type": "serial_scan", "content": []})", status("disconnected")}},
    };
    for (const auto& c : cases) {
        set_port_lister([&] { return c.ports; });
        handlers_->handle_frontend_message(flash_message("tm1638"));
        EXPECT_EQ(frontend_->drain(), c.messages) << c.name;
        EXPECT_FALSE(avrdude_args()) << c.name;
    }
}

TEST_F(FlashTest, MissingAvrdudeAnswersFailAndTheAgentCarriesOn) {
    keep_port_name(board_.path());
    // With an empty folder as the whole search path, avrdude cannot be found, not even one
    // installed on the machine.
    const auto empty = work_ / "empty";
    std::filesystem::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);
    handlers_->handle_frontend_message(flash_message("tm1638"));
    EXPECT_EQ(frontend_->drain(), std::vector<std::string>{flash_fail});

    ::setenv("PATH", FAKE_AVRDUDE_DIR, 1);
    ::setenv("FAKE_AVRDUDE_EXIT", "1", 1);
    handlers_->handle_frontend_message(flash_message("tm1638"));
    EXPECT_EQ(frontend_->drain(), std::vector<std::string>{flash_fail});
    // The first attempt could not start anything, so this record must come from the second and
    // shows that the agent still flashes after the failure.
    EXPECT_TRUE(avrdude_args());
}

// A request without these parts is thrown back to the caller and gets no answer, whereas one that
// is complete but has a bad value is answered with "fail".
TEST_F(FlashTest, MissingModelOrFirmwareIsMalformed) {
    for (const char* text : {R"({"type": "flash", "content": {"firmware": "tm1638"}})",
                             R"({"type": "flash", "content": {"model": "uno"}})",
                             R"({"type": "flash", "content": "tm1638"})"}) {
        EXPECT_THROW(handlers_->handle_frontend_message(text), MalformedMessage) << text;
    }
    EXPECT_TRUE(frontend_->drain().empty());
    EXPECT_FALSE(avrdude_args());
}

}  // namespace

// A frontend that asks for them gets progress while avrdude writes and the
// reason of a failure; one that does not ask gets the basic messages, byte
// for byte.
TEST_F(FlashTest, ProgressAndReasonsGoOnlyToFrontendsThatAsked) {
    // The unknown "colour" and the number 5 are passed over without an error: the reply lists just
    // the two known names.
    const std::string features =
        R"({"type": "features", "content": ["flash_progress", "reasons", "colour", 5]})";
    // Left open after "percent" so that a number and the two closing braces complete it; the bare
    // prefix also serves to recognise any progress message.
    const std::string writing =
        R"({"type": "flash_progress", "content": {"phase": "writing", "percent": )";
    const std::string progress_0 = writing + "0}}";
    const std::string progress_2 = writing + "2}}";
    const std::string progress_100 = writing + "100}}";
    const std::string hex_fail =
        R"({"type": "flash", "content": "fail", "reason": "the image is not valid Intel HEX )"
        R"x((no valid record found in Intel Hex file x.hex)", "kind": "flash_failed"})x";

    for (const bool asked : {false, true}) {
        auto sender = std::make_shared<FakeFrontend>();
        // Opening a frontend sends it the greeting, which must be taken before the exact
        // comparisons that follow.
        frontends_.open(sender);
        ASSERT_EQ(sender->next(), greeting);
        if (asked) {
            handlers_->handle_frontend_message(features, sender.get());
            EXPECT_EQ(sender->next(),
                      R"({"type": "features", "content": ["flash_progress", "reasons"]})");
        }

        keep_port_name(board_.path());
        {
            ScopedEnv progress("FAKE_AVRDUDE_PROGRESS_SECONDS", "1");
            handlers_->handle_frontend_message(flash_message("tm1638"));
        }
        std::vector<std::string> got = sender->until(flash_success);
        link_->stop_reader();
        sender->drain();  // what the reader said on its way back
        ASSERT_FALSE(got.empty()) << asked;
        // The last entry is the success answer that until() waited for; what remains is what came
        // before it.
        got.pop_back();
        if (!asked) {
            EXPECT_TRUE(got.empty()) << got.front();
        } else {
            // The fake grows its bar by one "#" (2 %) every 250 ms; the header
            // may come in one piece with the first of them.
            ASSERT_GE(got.size(), 3u);
            // One second of the bar gives about four steps, 2, 4, 6 and 8 percent, and then 100.
            // The count above is kept low because timing may merge or drop a step.
            EXPECT_TRUE(got.front() == progress_0 || got.front() == progress_2) << got.front();
            EXPECT_EQ(got.back(), progress_100);
            for (const auto& message : got) {
                EXPECT_TRUE(message.starts_with(writing)) << message;
            }
        }

        // The reader that ran after the successful flash may have forgotten the port, so it is set
        // again; otherwise the failure below could turn into a scan.
        keep_port_name(board_.path());
        {
            ScopedEnv exit_status("FAKE_AVRDUDE_EXIT", "1");
            ScopedEnv err("FAKE_AVRDUDE_STDERR",
                          "avrdude error: no valid record found in Intel Hex file x.hex\n");
            handlers_->handle_frontend_message(flash_message("tm1638"));
        }
        // Exactly one message is expected either way, as this run prints no bar and so has no
        // progress to report.
        EXPECT_EQ(sender->until(asked ? hex_fail : flash_fail),
                  std::vector<std::string>{asked ? hex_fail : flash_fail});
        frontends_.close(sender);
    }
}
