#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "data_dir.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace {

using quorvane_gui::find_data_dir;
using quorvane_gui::second_to_last_line;
using quorvane_gui::to_valid_utf8;

TEST(SecondToLastLine, TakesTheLineBeforeTheClosingOne) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"two lines", "bind: address in use\nagent ended\n", "bind: address in use"},
        {"many lines", "a\nb\nc\nd", "c"},
        {"trailing blank lines trimmed", "a\nerror\nend\n\n\n  \n", "error"},
        {"inner indentation kept", "x\n  indented\nend", "  indented"},
        {"leading white space trimmed as a whole", "   \n  only\nend", "only"},
        {"CRLF", "a\r\nerror\r\nend\r\n", "error"},
        {"bare CR", "error\rend", "error"},
        {"empty middle line", "a\n\nend", ""},
        {"single line", "only one line\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"white space only", " \n\t\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(second_to_last_line(c.text), c.expected) << c.name;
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

}  // namespace
