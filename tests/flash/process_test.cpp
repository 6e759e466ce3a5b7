/*
 * Runs real child processes and checks how they are started, fed, timed and ended. The fake
 * avrdude covers arguments, exit status, heavy output and hanging, while short shell scripts serve
 * where the moment of each output matters. The fake leaves its arguments and process ids in the
 * test's directory, to be read once the run is over. Tests that stop a child look for both it and
 * the process it started: the first must be reaped at once, the second only has to disappear soon.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.hpp"
#include "fake_avrdude_record.hpp"
#include "flash_support.hpp"
#include "process.hpp"

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

const std::string fake = std::string(FAKE_AVRDUDE_DIR) + "/avrdude";

// The fake is steered by environment variables, which a child inherits, so tests set them before
// the run and TearDown removes them all. A new variable has to be added to that list.
class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal; afterwards it holds the real name.
        char dir[] = "/tmp/quorvane-process-test-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        work_ = dir;
        ::setenv("FAKE_AVRDUDE_RECORD", dir, 1);
    }
    void TearDown() override {
        for (const char* name : {"FAKE_AVRDUDE_RECORD", "FAKE_AVRDUDE_FLOOD", "FAKE_AVRDUDE_HANG",
                                 "FAKE_AVRDUDE_EXIT", "FAKE_AVRDUDE_STDERR"}) {
            ::unsetenv(name);
        }
        std::filesystem::remove_all(work_);
    }

    std::filesystem::path work_;
};

TEST_F(ProcessTest, ArgumentsArriveVerbatimAndTheStatusComesBack) {
    // Shell syntax would be expanded, split or run if a shell were involved.
    const std::vector<std::string> args = {"a b", "$HOME", "'q'", ";echo x", "*", "", "\\"};
    ::setenv("FAKE_AVRDUDE_EXIT", "7", 1);
    ::setenv("FAKE_AVRDUDE_STDERR", "complaint\n", 1);
    const ProcessResult result = run_process(fake, args, 20s);
    EXPECT_EQ(result.exit_status, 7);
    EXPECT_EQ(result.err, "complaint\n");
    EXPECT_EQ(result.out, "");
    // The record has one argument a line, so the empty argument must show up as an empty line in
    // its place and not vanish.
    EXPECT_EQ(lines_of(read_file(work_ / "args").value_or("")), args);
}

TEST_F(ProcessTest, MegabytesOnBothStreamsNeverStallTheChild) {
    // 4 MiB is far more than a pipe holds. If one stream were read to its end before the other,
    // the child would block on the full one and the run would hit its 30 s limit.
    constexpr std::size_t size = 4 * 1024 * 1024;
    ::setenv("FAKE_AVRDUDE_FLOOD", std::to_string(size).c_str(), 1);
    const ProcessResult result = run_process(fake, {}, 30s);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out.size(), size);
    EXPECT_EQ(result.err.size(), size);
}

TEST_F(ProcessTest, DeadlineKillsTheChildAndWhatItStarted) {
    ::setenv("FAKE_AVRDUDE_HANG", "1", 1);
    const auto start = std::chrono::steady_clock::now();
    // The fake starts a copy of itself before hanging, so killing only the direct child would
    // leave that copy behind.
    EXPECT_THROW(run_process(fake, {}, 2s), ProcessTimeout);
    const double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 1.9);
    EXPECT_LT(elapsed, 5.0);

    const auto pids = fake_avrdude_pids(work_);
    ASSERT_TRUE(pids) << "the fake never got to record its process ids";
    const auto [child, its_child] = *pids;
    const pid_t grandchild = its_child;  // a lambda may not capture a binding
    // Ours is reaped at once: not even a zombie may remain.
    EXPECT_TRUE(process_gone(child, false));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild, true); }));
}

TEST_F(ProcessTest, ProgramsThatCannotStartAreStartErrors) {
    const auto not_executable = work_ / "plain.txt";
    std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
    ::chmod(not_executable.c_str(), 0644);
    // In turn: a path that does not exist, a name not on the search path, a file without the
    // execute bit, a directory, and an empty name. Each must be reported as a failure to start,
    // not as an exit status of the child.
    for (const std::string& program :
         {std::string("/nonexistent/avrdude"), std::string("quorvane-no-such-program"),
          not_executable.string(), work_.string(), std::string()}) {
        EXPECT_THROW(run_process(program, {}, 5s), ProcessStartError) << program;
    }
    // The explicit length 3 keeps the zero byte in the string. Program arguments end at the first
    // zero byte, so this one would arrive as "a"; it is refused instead.
    EXPECT_THROW(run_process(fake, {std::string("a\0b", 3)}, 5s), ProcessStartError);
}

TEST_F(ProcessTest, ChildInheritsOnlyItsStandardStreams) {
    // As a library might open one: without close-on-exec.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    const ProcessResult result = run_process("ls", {"/proc/self/fd"}, 20s);
    ::close(leaked);
    // 3 is the directory ls reads; anything inherited would push it higher.
    EXPECT_EQ(lines_of(result.out), (std::vector<std::string>{"0", "1", "2", "3"}));
}

// Output as it arrives, per stream; the text is all the child printed.
struct Seen {
    std::string out;
    std::string err;
    // The callback holds a pointer to this object, so it must stay alive and in place until the
    // run has ended. The chunk is only a view, so its text is copied by appending.
    RunOptions options(std::chrono::milliseconds timeout) {
        RunOptions o;
        o.timeout = timeout;
        o.on_output = [this](OutputStream stream, std::string_view chunk) {
            (stream == OutputStream::out ? out : err).append(chunk);
        };
        return o;
    }
};

TEST_F(ProcessTest, SilenceCountsFromTheLastOutput) {
    // Each gap is within the limit; the time up to the last output is not.
    Seen seen;
    RunOptions options = seen.options(30s);
    // Output comes at about 0, 1.2 and 2.4 s. A 2 s limit counted from the start would lose the
    // "c", and so would one that watched standard output alone, where the gap is 2.4 s; the "b" on
    // standard error must count too. The end comes near 4.4 s, long before the 30 s time-out.
    options.silence_at_most = 2s;
    try {
        run_process("/bin/sh",
                    {"-c", "printf a; sleep 1.2; printf b >&2; sleep 1.2; printf c; exec sleep 60"},
                    options);
        FAIL() << "the silent child was not stopped";
    } catch (const ProcessTimeout& e) {
        EXPECT_EQ(std::string(e.what()), "/bin/sh printed nothing for 2 s and was killed");
    }
    EXPECT_EQ(seen.out, "ac");
    EXPECT_EQ(seen.err, "b");
}

TEST_F(ProcessTest, FirstOutputLimitKillsASilentChildAndWhatItStarted) {
    ::setenv("FAKE_AVRDUDE_HANG", "1", 1);
    RunOptions options;
    options.timeout = 30s;
    // Shorter than the overall time-out, so the message below must name this limit and its 1 s.
    options.first_output_within = 1s;
    try {
        run_process(fake, {}, options);
        FAIL() << "the silent child was not stopped";
    } catch (const ProcessTimeout& e) {
        EXPECT_EQ(std::string(e.what()), fake + " printed nothing within 1 s and was killed");
    }
    const auto pids = fake_avrdude_pids(work_);
    ASSERT_TRUE(pids) << "the fake never got to record its process ids";
    const auto [child, its_child] = *pids;
    const pid_t grandchild = its_child;  // a lambda may not capture a binding
    EXPECT_TRUE(process_gone(child, false));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild, true); }));
}

TEST_F(ProcessTest, ACallbackThatThrowsEndsTheRunAndTheChild) {
    RunOptions options;
    options.timeout = 60s;
    pid_t child = 0;
    options.on_output = [&](OutputStream, std::string_view chunk) {
        // The chunk is the pid with a line end, at which stoi stops. The exec in the script keeps
        // the same process, so this is also the pid of the sleep.
        child = std::stoi(std::string(chunk));
        throw std::runtime_error("enough");
    };
    try {
        run_process("/bin/sh", {"-c", "echo $$; exec sleep 60"}, options);
        FAIL() << "the run went on";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "enough");
    }
    ASSERT_GT(child, 0);
    // Reaped before the exception left run_process: not even a zombie remains.
    EXPECT_TRUE(process_gone(child, false));
}

// The stepped stop: a child that ends when asked keeps its own way of
// ending; one that ignores the request is killed once the grace is over.
// Either way nothing of its group is left.
TEST(ChildProcessStop, AsksFirstAndKillsOnlyWhatIgnoresTheRequest) {
    struct Case {
        const char* name;
        const char* script;  // prints its background child's pid, then waits
        ChildExit expected;
        double at_least;
        double below;
    };
    // The first script turns the request into exit status 3, which must come back as a normal exit
    // well within the grace. The second ignores it, as does the sleep it starts, since ignored
    // signals are inherited; it must last the 2 s grace, checked as 1.9 for slack, and then end by
    // SIGKILL.
    const Case cases[] = {
        {"ends when asked",
         "trap 'exit 3' TERM; sleep 60 & echo $!; wait; wait",
         {3, false},
         0,
         1.5},
        {"ignores the request",
         "trap '' TERM; sleep 60 & echo $!; wait; wait",
         {SIGKILL, true},
         1.9,
         4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildOptions options;
        options.keep_out = 64;
        ChildProcess child("/bin/sh", {"-c", c.script}, options);
        // The script sets its trap before it prints, so a complete line means both that the pid
        // can be read and that the trap is in place. Stopping earlier could end the shell by the
        // plain signal.
        ASSERT_TRUE(eventually([&] { return child.output(OutputStream::out).ends_with("\n"); }));
        const pid_t grandchild = std::stoi(child.output(OutputStream::out));

        const auto start = std::chrono::steady_clock::now();
        const ChildExit ended = child.stop(2s);
        const double took = seconds_since(start);
        EXPECT_EQ(ended.code, c.expected.code);
        EXPECT_EQ(ended.by_signal, c.expected.by_signal);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        EXPECT_TRUE(process_gone(child.pid(), false)) << "not reaped";
        EXPECT_TRUE(eventually([&] { return process_gone(grandchild, true); })) << grandchild;
        EXPECT_EQ(child.exit()->status(), c.expected.status()) << "a second look differs";
    }
}

}  // namespace
