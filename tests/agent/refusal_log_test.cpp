#include "refusal_log.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

const RefusalLog::Clock::time_point start{};

TEST(RefusalLog, FirstOfEachAtOnceTheRestSummedUpOncePerPeriod) {
    RefusalLog refusals;
    EXPECT_TRUE(refusals.note("origin https://a.example", start));
    EXPECT_TRUE(refusals.note("origin null", start + 1s));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(refusals.note("origin https://a.example", start + 2s));
    EXPECT_FALSE(refusals.note("origin null", start + 3s));

    EXPECT_EQ(refusals.summary(start + 9s), std::nullopt);
    EXPECT_EQ(refusals.summary(start + 10s),
              "Refused 6 more requests in the last 10 s: origin null (1), "
              "origin https://a.example (5)");
    // Told once; nothing new since.
    EXPECT_EQ(refusals.summary(start + 30s), std::nullopt);
    EXPECT_FALSE(refusals.note("origin null", start + 31s));
    EXPECT_EQ(refusals.summary(start + 35s),
              "Refused 1 more requests in the last 25 s: origin null (1)");
    // At most one summary a period, however many refusals come.
    EXPECT_FALSE(refusals.note("origin null", start + 36s));
    EXPECT_EQ(refusals.summary(start + 44s), std::nullopt);
    EXPECT_EQ(refusals.summary(start + 45s),
              "Refused 1 more requests in the last 10 s: origin null (1)");

    const auto recent = refusals.recent();
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].what, "origin null");
    EXPECT_EQ(recent[0].count, 4u);
    EXPECT_EQ(recent[1].what, "origin https://a.example");
    EXPECT_EQ(recent[1].count, 6u);
}

// A page cycling through made-up origins gets a few records a period and a
// bounded list; a real frontend refused after it is still listed first and
// its refusal is told, at once or in the next summary.
TEST(RefusalLog, ManyOriginsStayBoundedAndTheLatestStaysVisible) {
    RefusalLog refusals;
    std::size_t told = 0;
    for (int i = 0; i < 1000; ++i) {
        told += refusals.note("origin https://x" + std::to_string(i) + ".evil.example", start);
    }
    EXPECT_EQ(told, RefusalLog::FIRST_REPORTS_PER_PERIOD);
    EXPECT_FALSE(refusals.note("origin http://frontend.example", start + 1s));
    const auto recent = refusals.recent();
    EXPECT_EQ(recent.size(), RefusalLog::REMEMBERED);
    EXPECT_EQ(recent.front().what, "origin http://frontend.example");

    const auto summary = refusals.summary(start + 10s);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->rfind("Refused 993 more requests in the last 10 s: origin "
                             "http://frontend.example (1), ",
                             0),
              0u)
        << *summary;
    EXPECT_NE(summary->find(", 961 from origins and hosts no longer listed"), std::string::npos)
        << *summary;

    // A new period: new origins are told at once again.
    EXPECT_TRUE(refusals.note("origin https://later.example", start + 11s));
}

}  // namespace
