/*
 * Table-driven checks of the launcher's helper functions, with no window, network or agent process
 * involved. Most cases pass in text or an exit status and compare the result; the data directory,
 * log file and agent lookup cases work on real files in a temporary directory of their own. The
 * tests share no state, so they can run in any order. Several build on one output format:
 * error_line picks the agent's fatal report out of its output, agent_end_text falls back to the
 * exit status, and judge_end adds whether the end was unexpected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent_reports.hpp"
#include "data_dir.hpp"
#include "log_file.hpp"
#include "platform.hpp"
#include "port_probe.hpp"
#include "report.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace {

using quorvane_gui::agent_end_text;
using quorvane_gui::AgentExit;
using quorvane_gui::default_agent_executable;
using quorvane_gui::EndJudgement;
using quorvane_gui::error_line;
using quorvane_gui::find_data_dir;
using quorvane_gui::is_agent_answer;
using quorvane_gui::judge_end;
using quorvane_gui::keep_end_that_fits;
using quorvane_gui::LogFile;
using quorvane_gui::problem_report;
using quorvane_gui::ReportFacts;
using quorvane_gui::to_valid_utf8;
using quorvane_gui::window_scale;

// Only the agent's own fatal report names its error: whatever else it
// printed may quote a frontend or a tool, and is never shown as its end.
TEST(ErrorLine, TakesOnlyTheAgentsOwnFatalReport) {
    // Spelled out here and in AgentEndText, while JudgeEnd takes quorvane::FATAL_CLOSING_LINE; a
    // change of wording has to reach both.
    const std::string closing = "Quorvane Agent ended on an unhandled error.";
    struct Case {
        const char* name;
        std::string text;
        // No value means that no report was found, which is not the same as a report with an empty
        // reason.
        std::optional<std::string> expected;
    };
    // The reason is the line directly before the closing line. If that line is blank there is no
    // reason, and no earlier line is taken instead. The closing line counts with or without a line
    // feed after it.
    const Case cases[] = {
        {"the report", "ListenError: address in use\n" + closing + "\n",
         "ListenError: address in use"},
        {"after records and notices",
         "INFO:quorvane:started\nNOTICE:quorvane:board_access:replug\nError: x\n" + closing,
         "Error: x"},
        {"CRLF, white space trimmed", "a\r\n  Error: y  \r\n" + closing + "\r\n\r\n", "Error: y"},
        {"the last of two reports",
         "Error: first\n" + closing + "\nError: second\n" + closing + "\n", "Error: second"},
        {"accents kept", "Error: porta n\xC3\xA3o encontrada\n" + closing,
         "Error: porta n\xC3\xA3o encontrada"},
        {"no report: a warning quoting a frontend",
         "WARNING:quorvane:Refusing to use x\\n\\tForged error as the board port\n", std::nullopt},
        {"no report: the last lines of a killed agent",
         "ERROR:quorvane:Flashing device fail: "
         "\n\tavrdude: bad\n\tForged\n",
         std::nullopt},
        {"no report: a line of its own", "Segmentation fault\n", std::nullopt},
        {"a closing line alone", closing + "\n", std::nullopt},
        {"a blank reason", "\n  \n" + closing, std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_line(c.text), c.expected) << c.name;
    }
}

TEST(AgentEndText, ExplainsTheErrorLineOrElseHowTheAgentEnded) {
    const AgentExit status_3{AgentExit::Kind::exited, 3, ""};
    const AgentExit killed{AgentExit::Kind::killed, 9, "Killed"};
    struct Case {
        const char* name;
        // No value means the output could not be collected; an empty string means it was collected
        // and the agent said nothing.
        std::optional<std::string> output;
        std::optional<AgentExit> exit;
        std::optional<std::string> expected;
    };
    // The order of preference is the agent's own report, then how it ended, then nothing. Ordinary
    // statuses are shown in decimal, but 0xC0000005 stays in hexadecimal, where 3221225477 would
    // tell a reader little.
    const Case cases[] = {
        {"the agent's line wins",
         "ListenError: bad host\nQuorvane Agent ended on an unhandled error.\n", status_3,
         "ListenError: bad host"},
        {"no report, the end is said", "ERROR:quorvane:Flashing device fail: \n\tForged\n",
         status_3, "Quorvane Agent exited with status 3"},
        {"silent exit", "", status_3, "Quorvane Agent exited with status 3"},
        {"killed after its start-up record", "INFO:quorvane:Quorvane Agent started\n", killed,
         "Quorvane Agent was killed by signal 9 (Killed)"},
        {"killed, the system names no signal", "", AgentExit{AgentExit::Kind::killed, 64, ""},
         "Quorvane Agent was killed by signal 64"},
        {"Windows crash code", "", AgentExit{AgentExit::Kind::exited, 0xC0000005LL, ""},
         "Quorvane Agent exited with status 0xC0000005"},
        {"output not collected", std::nullopt, status_3, "Quorvane Agent exited with status 3"},
        // Only the agent's exit status tells a taken port (see the
        // controller); words alike in any language are shown as they are.
        {"port taken in words only",
         "ListenError: could not listen on 127.0.0.1:8765: Address already in use\n"
         "Quorvane Agent ended on an unhandled error.\n",
         AgentExit{AgentExit::Kind::exited, 1, ""},
         "ListenError: could not listen on 127.0.0.1:8765: Address already in use"},
        {"nothing known", std::nullopt, std::nullopt, std::nullopt},
        {"nothing said, end unknown", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent_end_text(c.output, c.exit), c.expected) << c.name;
    }
}

TEST(WindowScale, FollowsTheDisplayInQuarterSteps) {
    const struct {
        double dpi;
        double scale;
    } cases[] = {{72, 1}, {96, 1}, {101, 1}, {118, 1.25}, {144, 1.5}, {192, 2}, {288, 3}};
    // The argument is pixels per point, at 72 points an inch, and 96 dpi is scale 1. So 118 dpi is
    // 118 / 96 = 1.23 and goes to 1.25, 101 dpi is 1.05 and goes to 1, and 72 dpi would be 0.75
    // but is held at 1.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(window_scale(c.dpi / 72.0), c.scale) << c.dpi;
    }
}

TEST(IsAgentAnswer, KnowsTheAgentByItsServerHeader) {
    // The header's name matches in any case and white space around its value is dropped, but it
    // has to start a line, and the answer has to begin with an HTTP status line.
    const struct {
        const char* name;
        std::string head;
        bool agent;
    } cases[] = {
        {"status page", "HTTP/1.1 200 OK\r\nServer: Quorvane Agent\r\nContent-Length: 9\r\n\r\n",
         true},
        {"refusal, name in another case",
         "HTTP/1.1 403 Forbidden\r\nserver:  Quorvane Agent \r\n\r\n", true},
        {"another server", "HTTP/1.1 200 OK\r\nServer: nginx\r\n\r\n", false},
        {"no server header", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", false},
        {"the name elsewhere", "HTTP/1.1 200 OK\r\nX-Note: Server: Quorvane Agent\r\n\r\n", false},
        {"not HTTP", "Server: Quorvane Agent\r\n\r\n", false},
        {"nothing", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_agent_answer(c.head), c.agent) << c.name;
}

TEST(NoticeLine, RoundTripsAndRefusesWhatIsNoNotice) {
    using quorvane::Notice;
    const Notice set{"board_access", "Unplug the board: it is \xC3\xA9 here"};
    // An empty text is a valid notice: it is how a topic is cleared, so it must survive the round
    // trip too.
    const Notice cleared{"board_access", ""};
    // The exact bytes are checked as well, because a round trip alone would still pass if writer
    // and parser changed together.
    EXPECT_EQ(quorvane::notice_line(set),
              "NOTICE:quorvane:board_access:Unplug the board: it is \xC3\xA9 here\n");
    for (const Notice& notice : {set, cleared}) {
        const auto back = quorvane::parse_notice_line(quorvane::notice_line(notice));
        // Stops the test here, since reading an empty optional below would be undefined. The
        // parser takes the line with its line feed and leaves that out of the text.
        ASSERT_TRUE(back);
        EXPECT_EQ(back->topic, notice.topic);
        EXPECT_EQ(back->text, notice.text);
    }
    // A notice has to stay on one line, so a line feed within its text becomes a space.
    EXPECT_EQ(quorvane::parse_notice_line(quorvane::notice_line({"t", "two\nlines"}))->text,
              "two lines");
    // In turn: another level, nothing after the prefix, an empty topic, and a topic with no colon
    // to end it.
    for (const char* line : {"INFO:quorvane:board_access:x", "NOTICE:quorvane:",
                             "NOTICE:quorvane::x", "NOTICE:quorvane:no_colon"}) {
        EXPECT_FALSE(quorvane::parse_notice_line(line)) << line;
    }
}

TEST(KeepEndThatFits, KeepsTheLongestTailThatFitsBehindAnEllipsis) {
    const std::string ellipsis = "\xE2\x80\xA6";
    // What fits is decided by a function the caller hands in; here it is a plain byte count. The
    // inner lambda copies the limit because it outlives this call.
    const auto at_most = [](std::size_t bytes) {
        return [bytes](const std::string& text) { return text.size() <= bytes; };
    };
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // Limits are written as 3 bytes for the ellipsis plus the room for text. With 20 bytes of room
    // the tail would be "d by another program"; the cut word goes, leaving 18 bytes. Without a
    // space in the tail, the cut stays inside the word. At limit 0 not even the ellipsis fits, yet
    // one character is still given.
    const Case cases[] = {
        {"fits", "short", 5, "short"},
        {"no spaces", "abcdefghij", 3 + 4, ellipsis + "ghij"},
        {"a cut word gives way to the next", "the port is held by another program", 3 + 20,
         ellipsis + "by another program"},
        {"cut at a space", "could not open the port: busy", 3 + 5, ellipsis + "busy"},
        {"no space near", "see /dev/serial/by-id/usb-board-if00-port0", 3 + 24,
         ellipsis + "-id/usb-board-if00-port0"},
        {"nothing fits: the last character still shows", "abc", 0, ellipsis + "c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keep_end_that_fits(c.text, at_most(c.limit)), c.expected) << c.name;
    }

    // Multi-byte characters are never cut in half, wherever the limit falls,
    // and no more is given up than needed.
    const std::string text =
        "\xC3\xA9t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
        "fin";
    // The text is 15 bytes long. Limit 4 is the smallest that can hold the ellipsis and the final
    // "n"; from 15 on, the whole text fits.
    for (std::size_t limit = 4; limit <= text.size() + 3; ++limit) {
        const std::string kept = keep_end_that_fits(text, at_most(limit));
        // Well-formed text passes through to_valid_utf8 unchanged, so a difference here means a
        // character was cut.
        EXPECT_EQ(to_valid_utf8(kept), kept) << limit;
        EXPECT_LE(kept.size(), limit) << limit;
        if (kept == text) continue;
        ASSERT_TRUE(kept.starts_with(ellipsis)) << limit;
        // Where the kept tail begins in the text. At limit 9 only "fin" is kept, 6 bytes with the
        // ellipsis, so this is 15 - 3 = 12.
        std::size_t start = text.size() - (kept.size() - ellipsis.size());
        EXPECT_EQ(text.substr(start), kept.substr(ellipsis.size())) << limit;
        // One character more would not have fitted.
        do {
            // Steps back one whole character: bytes of the form 10xxxxxx continue a character, so
            // the loop goes on to its first byte. From 12 it reaches 8, the start of the four-byte
            // emoji, and 3 + 15 - 8 = 10 is indeed over the limit of 9.
            --start;
        } while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80);
        // At 0 the longer tail would be the whole text, which takes no ellipsis, so the sum below
        // would not apply.
        if (start > 0) {
            EXPECT_GT(ellipsis.size() + text.size() - start, limit) << limit;
        }
    }
}

// The shared UTF-8 rule has its own table; this adds what the window needs.
TEST(ToValidUtf8, ReplacesWhatTkCannotShow) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // The NUL case gives its length, 4, because a string built from the literal alone would end at
    // the first NUL. The cut-off sequence E2 80 becomes one replacement character, while C0 and AF
    // become one each, since C0 can never start a character.
    const Case cases[] = {
        {"valid multibyte", "Starting\xE2\x80\xA6 \xF0\x9F\x98\x80",
         "Starting\xE2\x80\xA6 \xF0\x9F\x98\x80"},
        {"NUL", std::string("a\0b\0", 4), "a" + fffd + "b" + fffd},
        {"one per ill-formed sequence", "a\xE2\x80z\xC0\xAF", "a" + fffd + "z" + fffd + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_valid_utf8(c.bytes), c.expected) << c.name;
    }
}

TEST(FindDataDir, FindsAssetsInEachLayout) {
    launcher_test::TempDir root;
    // The directory stays empty: it is found by its presence, not by the files in it. The
    // executables named below are never created either.
    const auto make_assets = [](const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir / "assets");
    };
    // Installed (and build tree): <prefix>/bin/exe with <prefix>/share/quorvane.
    make_assets(root / "prefix/share/quorvane");
    std::filesystem::create_directories(root / "prefix/bin");
    EXPECT_EQ(find_data_dir(root / "prefix/bin/quorvane_gui"), root / "prefix/share/quorvane");

    // Flat: assets/ beside the executable.
    make_assets(root / "flat");
    EXPECT_EQ(find_data_dir(root / "flat/quorvane_gui"), root / "flat");

    // Nowhere: the usual place, so that the error names it.
    std::filesystem::create_directories(root / "bare/bin");
    EXPECT_EQ(find_data_dir(root / "bare/bin/quorvane_gui"), root / "bare/share/quorvane");
}

TEST(JudgeEnd, StartsAgainOnlyWhatEndedWithoutReportingWhy) {
    const auto exited = [](long long code) { return AgentExit{AgentExit::Kind::exited, code, ""}; };
    const AgentExit killed{AgentExit::Kind::killed, 9, "Killed"};
    const std::string fatal = "ListenError: cannot resolve nowhere:8765\n" +
                              std::string(quorvane::FATAL_CLOSING_LINE) + "\n";
    // Collected output without a fatal report, unlike the cases where the output is unknown.
    const std::string routine = "INFO:quorvane:Quorvane Agent started on localhost:8765\n";
    struct Case {
        const char* name;
        std::optional<std::string> output;
        std::optional<AgentExit> exit;
        std::string reason;
        bool unexpected;
    };
    // An end is unexpected when the agent was killed, even after it printed a report, or when its
    // collected output holds no report, even with status 0. With the output unknown, nobody can
    // say that a report was lacking, so the end does not count as unexpected.
    const Case cases[] = {
        {"reported error", fatal, exited(1), "ListenError: cannot resolve nowhere:8765", false},
        {"killed after its last words", fatal, killed,
         "Quorvane Agent was killed by signal 9 (Killed)", true},
        {"crashed on Windows", routine, exited(0xC0000005),
         "Quorvane Agent exited with status 0xC0000005", true},
        {"silent exit", routine, exited(3), "Quorvane Agent exited with status 3", true},
        {"ended unasked", routine, exited(0), "Quorvane Agent was ended by another program", true},
        {"output unknown", std::nullopt, exited(1), "Quorvane Agent exited with status 1", false},
        {"nothing known", std::nullopt, std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EndJudgement end = judge_end(c.output, c.exit);
        EXPECT_EQ(end.reason, c.reason);
        EXPECT_EQ(end.unexpected, c.unexpected);
    }
}

TEST(LogFile, RotatesAtItsBoundAndKeepsTwoOldFiles) {
    namespace fs = std::filesystem;
    launcher_test::TempDir root;
    // Neither directory below the root exists yet, so the log has to create both, one of them with
    // a name outside ASCII.
    const fs::path path = root / "st\xC3\xA1te/quorvane/agent.log";
    LogFile log(path, 1000);
    // Pieces as a pipe gives them: lines split anywhere, a last one unfinished.
    for (int i = 0; i < 100; ++i) {
        // The records come to 2390 bytes even before what the log puts in front of each. That is
        // more than two files of 1100 bytes can hold, so there must be two rotations.
        const std::string line = "INFO:quorvane:record " + std::to_string(i) + "\n";
        log.add_output(line.substr(0, 7));
        log.add_output(line.substr(7));
    }
    // This piece never gets its line feed and must not run into the next record: the checks below
    // expect record 99 directly before the ERROR line.
    log.add_output("INFO:quorvane:unfinished");
    log.add_record("ERROR", "Quorvane Agent was killed by signal 9 (Killed)");

    for (const char* name : {"agent.log", "agent.log.1", "agent.log.2"}) {
        EXPECT_TRUE(fs::exists(path.parent_path() / name)) << name;
        // Allows 100 bytes over the bound of 1000, room for a record that crosses it.
        EXPECT_LE(fs::file_size(path.parent_path() / name), 1100u) << name;
    }
    EXPECT_FALSE(fs::exists(path.parent_path() / "agent.log.3"));
    const auto last = log.last_lines(3);
    ASSERT_EQ(last.size(), 3u);
    EXPECT_TRUE(last[0].ends_with(" INFO:quorvane:record 98")) << last[0];
    EXPECT_TRUE(last[1].ends_with(" INFO:quorvane:record 99")) << last[1];
    EXPECT_TRUE(
        last[2].ends_with(" ERROR:quorvane_gui:Quorvane Agent was killed by signal 9 (Killed)"))
        << last[2];
    // A young file is not the whole story: the lines before it come too.
    std::ifstream young(path);
    // Counted from the current file alone. It has room for at most 44 lines of 25 bytes, so the 60
    // asked for next have to come partly from an older file.
    const auto young_lines = static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(young), std::istreambuf_iterator<char>(), '\n'));
    const auto lines = log.last_lines(60);
    EXPECT_GT(lines.size(), young_lines);
    EXPECT_TRUE(lines.back().ends_with("(Killed)"));
}

TEST(ProblemReport, CarriesWhatAHelperAsksFor) {
    // The facts are given by position and several are plain strings, so two swapped ones would
    // still compile; the labelled lines below would show it.
    ReportFacts facts{"quorvane_gui 1.2.3",
                      "/usr/bin/quorvane",
                      "Linux 6.1.0 x86_64",
                      "Stopped",
                      "Quorvane Agent was killed by signal 9 (Killed)",
                      {"Unplug the board."},
                      "/home/jo\xC3\xA3o/.local/state/quorvane/agent.log",
                      {"line 1", "line 2"}};
    const std::string report = problem_report(facts);
    // Each part is looked for by itself, so the order of the report is left open. The line feeds
    // make sure that each value ends where it should.
    for (const std::string part :
         {"Version: quorvane_gui 1.2.3\n", "System: Linux 6.1.0 x86_64\n", "Status: Stopped\n",
          "Reason: Quorvane Agent was killed by signal 9 (Killed)\n", "Notice: Unplug the board.\n",
          "Log file: /home/jo\xC3\xA3o/.local/state/quorvane/agent.log\n",
          "  line 1\n  line 2\n"}) {
        EXPECT_NE(report.find(part), std::string::npos) << part;
    }
}

TEST(DefaultAgentExecutable, PrefersTheAgentBesideTheLauncher) {
    namespace fs = std::filesystem;
    launcher_test::TempDir root;
    const auto make_file = [](const fs::path& path, fs::perms perms) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its permissions change.
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, perms);
    };
    fs::create_directories(root / "beside");
    make_file(root / "beside/quorvane", fs::perms::owner_all);
    EXPECT_EQ(default_agent_executable(root / "beside/quorvane_gui"),
              (root / "beside/quorvane").string());

    // One that cannot run is still the one meant: its start says why.
    fs::create_directories(root / "not_executable");
    make_file(root / "not_executable/quorvane", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(default_agent_executable(root / "not_executable/quorvane_gui"),
              (root / "not_executable/quorvane").string());

    // Nothing beside it: the agent from the search path.
    fs::create_directories(root / "alone");
    // Only the bare name is returned, which leaves the search to whoever starts it.
    EXPECT_EQ(default_agent_executable(root / "alone/quorvane_gui"), "quorvane");
    // A directory of the agent's name is no program and must not hide the one on the search path.
    fs::create_directories(root / "directory/quorvane");
    EXPECT_EQ(default_agent_executable(root / "directory/quorvane_gui"), "quorvane");
}

}  // namespace
