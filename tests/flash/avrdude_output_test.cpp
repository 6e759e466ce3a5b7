// What the agent reads from avrdude's error output: its progress bars and,
// when it fails, the reason a user is told.
#include <gtest/gtest.h>

#include <vector>

#include "avrdude.hpp"
#include "avrdude_progress.hpp"

using namespace quorvane;

namespace {

// Captured avrdude 7 output: the signature read, then the write of the image,
// half done.
const std::string captured_run =
    "avrdude: AVR device initialized and ready to accept instructions\n"
    "\n"
    "Reading | ################################################## | 100% 0.00s\n"
    "\n"
    "avrdude: Device signature = 0x1e950f (probably m328p)\n"
    "avrdude: writing flash (3612 bytes):\n"
    "\n"
    "Writing | #########################";

// Feeds the text to one parser in pieces of the given size and collects each progress it reports.
// The parser lives across the pieces, so a bar cut in two is carried on. The size must not be 0,
// or the loop would never advance; the last piece may be shorter.
std::vector<FlashProgress> progress_of(const std::string& text, std::size_t piece) {
    AvrdudeProgress parser;
    std::vector<FlashProgress> seen;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        if (auto p = parser.feed(std::string_view(text).substr(at, piece))) seen.push_back(*p);
    }
    return seen;
}

TEST(AvrdudeProgress, FollowsTheBarsHoweverTheOutputIsCut) {
    // Single bytes cut at every possible place, seven bytes cut inside words and bars, and the
    // last size is the whole output in one call.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, captured_run.size()}) {
        const auto seen = progress_of(captured_run, piece);
        ASSERT_FALSE(seen.empty()) << piece;
        // Whole output at once: only where it stands at the end.
        EXPECT_EQ(seen.back(), (FlashProgress{"writing", 50})) << piece;
        // Only byte by byte is each step reported separately, so only then can positions and the
        // count be fixed.
        if (piece == 1) {
            EXPECT_EQ(seen.front(), (FlashProgress{"reading", 0}));
            // Entry 0 is the header at 0, and each of the 50 marks adds 2 percent, so entry 50 is
            // the full bar.
            EXPECT_EQ(seen[50], (FlashProgress{"reading", 100}));
            EXPECT_EQ(seen[51], (FlashProgress{"writing", 0}));
            // 51 for the finished bar, 1 for the second header and 25 for its marks: 77, the last
            // at 50 percent. The closing "| 100% 0.00s" adds no entry.
            EXPECT_EQ(seen.size(), 51u + 1u + 25u);
        }
    }
}

TEST(AvrdudeProgress, IgnoresTextThatOnlyLooksLikeABar) {
    // Fed by single bytes, so that even a brief false report would show.
    EXPECT_TRUE(progress_of("Reading fuses\nWriting is # not a bar\nerror | # | x\n", 1).empty());
    // A header followed by something else is no bar either.
    const auto seen = progress_of("Writing | oops ###\n", 1);
    // The header alone reports 0; the "oops" ends the bar, so the three marks after it count for
    // nothing.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (FlashProgress{"writing", 0}));
}

TEST(AvrdudeFailureReason, NamesWhatWentWrong) {
    // A known cause gets wording of its own, with avrdude's line in brackets where it adds detail.
    // An unknown one is passed on without its "avrdude: " prefix and the closing thanks.
    const struct {
        std::string err;
        std::string reason;
    } cases[] = {
        {"avrdude error: no valid record found in Intel Hex file /tmp/x/accelerate.hex\n",
         "the image is not valid Intel HEX (no valid record found in Intel Hex file "
         "/tmp/x/accelerate.hex)"},
        {"avrdude: stk500_recv(): programmer is not responding\n"
         "avrdude: stk500_getsync() attempt 1 of 10: not in sync: resp=0x00\n",
         "the board does not answer (check the cable and the port, press reset, then try "
         "again)"},
        {"avrdude OS error: cannot set attributes for port /dev/null: Inappropriate ioctl\n"
         "avrdude error: unable to open programmer arduino on port /dev/null\n",
         "the board's port could not be opened (avrdude OS error: cannot set attributes for "
         "port /dev/null: Inappropriate ioctl)"},
        {"avrdude: something new went wrong\n\navrdude done.  Thank you.\n\n",
         "avrdude failed: something new went wrong"},
        {"", "avrdude failed with exit status 1"},
    };
    // The exit status, 1 here, appears only in the row with no output, where there is nothing else
    // to tell.
    for (const auto& c : cases) EXPECT_EQ(avrdude_failure_reason(c.err, 1), c.reason) << c.err;
}

}  // namespace
