#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_lines.hpp"

namespace {

// The ends are where callers differ in what they expect; the rule is fixed here.
TEST(SplitLines, BreaksOnEveryLineEndAndStartsNoLineAfterTheLast) {
    struct Case {
        std::string text;
        std::vector<std::string_view> lines;
    };
    const Case cases[] = {
        {"", {""}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"a\n\nb\n\n", {"a", "", "b", ""}},
        {"ação\r\n", {"ação"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quorvane::split_lines(c.text), c.lines) << c.text;
    }
}

}  // namespace
