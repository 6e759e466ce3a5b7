#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "flash_support.hpp"
#include "process.hpp"

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

const std::string fake = std::string(FAKE_AVRDUDE_DIR) + "/avrdude";

class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/quorvane-process-test-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        work = dir;
        ::setenv("FAKE_AVRDUDE_RECORD", dir, 1);
    }
    void TearDown() override {
        for (const char* name : {"FAKE_AVRDUDE_RECORD", "FAKE_AVRDUDE_FLOOD", "FAKE_AVRDUDE_HANG",
                                 "FAKE_AVRDUDE_EXIT", "FAKE_AVRDUDE_STDERR"}) {
            ::unsetenv(name);
        }
        std::filesystem::remove_all(work);
    }

    std::filesystem::path work;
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
    EXPECT_EQ(lines_of(read_file(work / "args").value_or("")), args);
}

TEST_F(ProcessTest, MegabytesOnBothStreamsNeverStallTheChild) {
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
    EXPECT_THROW(run_process(fake, {}, 2s), ProcessTimeout);
    const double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 1.9);
    EXPECT_LT(elapsed, 5.0);

    const auto pids = read_file(work / "pids");
    ASSERT_TRUE(pids) << "the fake never got to record its process ids";
    std::istringstream in(*pids);
    pid_t child = 0;
    pid_t grandchild = 0;
    in >> child >> grandchild;
    // Ours is reaped at once: not even a zombie may remain.
    EXPECT_TRUE(process_gone(child, false));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild, true); }));
}

TEST_F(ProcessTest, ProgramsThatCannotStartAreStartErrors) {
    const auto not_executable = work / "plain.txt";
    std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
    ::chmod(not_executable.c_str(), 0644);
    for (const std::string& program :
         {std::string("/nonexistent/avrdude"), std::string("quorvane-no-such-program"),
          not_executable.string(), work.string(), std::string()}) {
        EXPECT_THROW(run_process(program, {}, 5s), ProcessStartError) << program;
    }
    EXPECT_THROW(run_process(fake, {std::string("a\0b", 3)}, 5s), ProcessStartError);
}

}  // namespace
