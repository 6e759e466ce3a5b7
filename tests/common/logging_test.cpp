#include "logging.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

using namespace quorvane;

namespace {

// The ring is the program's one log: each test marks its own records.
std::vector<LogRecord> records_marked(const std::string& mark) {
    std::vector<LogRecord> out;
    for (auto& r : recent_log_records()) {
        if (r.message.find(mark) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
}

class RecentLog : public ::testing::Test {
  protected:
    // Without this, a test that ends at warning would keep the next test's log_info records out of
    // the ring.
    void TearDown() override { set_log_threshold(LogLevel::info); }
};

TEST_F(RecentLog, KeepsWhatIsWrittenAtInfoAndAboveEscapedAsWritten) {
    set_log_threshold(LogLevel::debug);
    // The threshold lets this one through, yet it is not among the records expected below: the
    // ring starts at info even when debug is on.
    log_debug("kept-a debug");
    log_info("kept-a info");
    log_warning("kept-a warning with\nnew line and \x1b[31m colour");
    log_error("kept-a error");
    set_log_threshold(LogLevel::warning);
    log_info("kept-a info not written");

    const auto kept = records_marked("kept-a");
    // Three of the five calls: the debug record and the info record below the raised threshold are
    // left out. The assertion stops the test before the indexing that follows.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].level, LogLevel::info);
    EXPECT_EQ(kept[0].message, "kept-a info");
    EXPECT_EQ(kept[1].level, LogLevel::warning);
    EXPECT_EQ(kept[1].message, "kept-a warning with\\nnew line and \\x1b[31m colour");
    EXPECT_EQ(kept[2].level, LogLevel::error);
    EXPECT_EQ(kept[2].message, "kept-a error");
}

// Whatever the bytes, a record stays one line of valid UTF-8 that a terminal
// or an editor shows as it is: no controls of any kind, no line or paragraph
// separators, no broken sequences. Readable text, accents included, is kept.
TEST_F(RecentLog, EscapesEverythingThatCouldBreakALineOrTheEncoding) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"accents: Jo\xC3\xA3o, a\xC3\xA7\xC3\xA3o, \xE2\x82\xAC, \xEF\xBF\xBD",
         "accents: Jo\xC3\xA3o, a\xC3\xA7\xC3\xA3o, \xE2\x82\xAC, \xEF\xBF\xBD"},
        {"C1: \xC2\x85 and \xC2\x9B[31m", "C1: \\u0085 and \\u009b[31m"},
        {"separators: a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         "separators: a\\u2028b\\u2029c"},
        {"invalid: \xFF \xC3 \xE2\x82 \xED\xA0\x80 end",
         "invalid: \\xff \\xc3 \\xe2\\x82 \\xed\\xa0\\x80 end"},
        {"C0: \x01\x7f\r\t", "C0: \\x01\\x7f\\r\\t"},
        // What would read as a continuation line, or a record of its own.
        {"forged: x\n\tERROR:quorvane:y\r\n\tz", "forged: x\\n\\tERROR:quorvane:y\\r\\n\\tz"},
    };
    for (const auto& c : cases) {
        log_warning("escape-d " + c.in);
        const auto kept = records_marked("escape-d " + c.out);
        ASSERT_FALSE(kept.empty()) << c.out;
        EXPECT_EQ(kept.back().message, "escape-d " + c.out);
    }
}

// Only the program's own multi-line records continue on indented lines, and
// what they quote is escaped within them.
TEST_F(RecentLog, OwnMultiLineRecordsKeepTheirLinesAndEscapeWhatTheyQuote) {
    log_error(LogLines{"own-e failed:", {"first", "second\n\tforged", ""}});
    const auto kept = records_marked("own-e failed:");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].message, "own-e failed:\n\tfirst\n\tsecond\\n\\tforged\n\t");
    EXPECT_EQ(escape_log_text("a\n\tb"), "a\\n\\tb");
}

TEST_F(RecentLog, IsBoundedInCountAndLength) {
    for (std::size_t i = 0; i < RECENT_LOG_CAPACITY + 7; ++i) {
        log_info("bounded-b " + std::to_string(i));
    }
    const auto all = recent_log_records();
    ASSERT_EQ(all.size(), RECENT_LOG_CAPACITY);
    EXPECT_EQ(all.front().message, "bounded-b 7");
    EXPECT_EQ(all.back().message, "bounded-b " + std::to_string(RECENT_LOG_CAPACITY + 6));

    // Kept: its start and its end, where a tool's output says what went wrong.
    const std::string huge = "long-c " + std::string(100 * 1024, 'x') + " the cause \u00b0";
    log_warning(huge);
    const auto kept = records_marked("long-c");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_LT(kept[0].message.size(), RECENT_LOG_MESSAGE_LIMIT + 64);
    EXPECT_EQ(kept[0].message.rfind(huge.substr(0, 100), 0), 0u);
    EXPECT_NE(kept[0].message.find("(" + std::to_string(huge.size()) + " bytes in all)"),
              std::string::npos);
    EXPECT_TRUE(kept[0].message.ends_with("xxx the cause \u00b0")) << kept[0].message;
}

TEST_F(RecentLog, ThreadsLoggingAtOnceLeaveWholeRecords) {
    constexpr int threads = 4;
    constexpr int each = 200;
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t) {
        loggers.emplace_back([t] {
            for (int i = 0; i < each; ++i) {
                log_info("threads-d " + std::to_string(t) + " " + std::to_string(i));
                if (i % 50 == 0) (void)recent_log_records();
            }
        });
    }
    for (auto& logger : loggers) logger.join();

    const auto kept = records_marked("threads-d");
    ASSERT_EQ(kept.size(), RECENT_LOG_CAPACITY);
    // Each thread's records stay in the order it wrote them.
    std::vector<int> last(threads, -1);
    for (const auto& r : kept) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(r.message.c_str(), "threads-d %d %d", &t, &i), 2) << r.message;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        EXPECT_GT(i, last[static_cast<std::size_t>(t)]) << r.message;
        last[static_cast<std::size_t>(t)] = i;
    }
    // The newest record of the last thread to finish is the ring's last.
    const auto& newest = kept.back().message;
    EXPECT_NE(newest.find(" " + std::to_string(each - 1)), std::string::npos) << newest;
}

}  // namespace
