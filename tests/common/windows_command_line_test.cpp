#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows_command_line.hpp"

namespace {

using quorvane::windows_command_line;

// The C runtime's rules: 2n backslashes before a quote are n backslashes and
// the quote delimits; 2n+1 are n backslashes and a literal quote; backslashes
// anywhere else are literal.
TEST(WindowsCommandLine, QuotesSoThatTheChildSplitsBackTheSameArguments) {
    struct Case {
        std::vector<std::string> argv;
        std::string line;
    };
    const Case cases[] = {
        {{"avrdude.exe", "-v"}, "avrdude.exe -v"},
        {{"C:\\Program Files\\a.exe"}, "\"C:\\Program Files\\a.exe\""},
        {{"a", ""}, "a \"\""},
        {{"a b"}, "\"a b\""},
        {{"tab\there"}, "\"tab\there\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"C:\\dir\\"}, "C:\\dir\\"},
        {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
        {{"a\\\"b"}, "\"a\\\\\\\"b\""},
        {{"flash:w:C:\\t\\main.hex:i"}, "flash:w:C:\\t\\main.hex:i"},
        {{"\xC3\xA9t\xC3\xA9 x"}, "\"\xC3\xA9t\xC3\xA9 x\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows_command_line(c.argv), c.line) << c.line;
    }
}

}  // namespace
