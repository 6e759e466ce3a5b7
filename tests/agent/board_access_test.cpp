/*
 * Checks the texts given to a user who lacks permission to open the board's port: a full advice
 * and a short hint. Both are computed from the same facts: device, user, owning group if any,
 * whether the group database lists the user, and whether this session has the group. The facts are
 * written out in tables, so no device, account or group on the machine matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "board_access.hpp"

namespace {

using quorvane::board_access_advice;
using quorvane::board_access_hint;
using quorvane::BoardAccessFacts;

// Replugging is always the first advice; what follows depends on what the
// group database and this session say.
TEST(BoardAccessAdvice, ChoosesByGroupDatabaseAndSession) {
    const std::string first =
        "Cannot open the board on /dev/ttyUSB0: no permission. Unplug it and plug it in again. If "
        "that does not help, ";
    // Only the pair false, false with a group leads to the usermod command; true, false asks for a
    // new login. With true, true the group evidently did not help, so the text falls back to the
    // one used when there is no group. The first user name holds UTF-8 bytes that must reach the
    // command unchanged.
    const struct {
        const char* name;
        BoardAccessFacts facts;
        std::string advice;
    } cases[] = {
        {"not in the group",
         {"/dev/ttyUSB0", "jo\xC3\xA3o", "dialout", false, false},
         first + "join the 'dialout' group with: sudo usermod -aG dialout jo\xC3\xA3o and then log "
                 "out and back in for it to count."},
        {"joined after this session began",
         {"/dev/ttyUSB0", "ana", "dialout", true, false},
         first + "log out and back in: your user joined the 'dialout' group after this session "
                 "began."},
        {"session has the group already",
         {"/dev/ttyUSB0", "ana", "dialout", true, true},
         first + "your user needs to be given access to it."},
        {"no group to join",
         {"/dev/ttyUSB0", "ana", std::nullopt, false, false},
         first + "your user needs to be given access to it."},
        {"another group",
         {"/dev/ttyUSB0", "ana", "uucp", false, false},
         first + "join the 'uucp' group with: sudo usermod -aG uucp ana and then log out and back "
                 "in for it to count."},
    };
    for (const auto& c : cases) EXPECT_EQ(board_access_advice(c.facts), c.advice) << c.name;
}

// A refused open's reason ends with the short form of the same choice; a user
// who already joined is not told to join again.
TEST(BoardAccessHint, ChoosesLikeTheAdvice) {
    // Unlike the advice, the hint names no user, and it repeats the device in each outcome.
    const struct {
        BoardAccessFacts facts;
        std::string hint;
    } cases[] = {
        {{"/dev/ttyUSB0", "ana", "dialout", false, false},
         "add your user to the 'dialout' group, which owns /dev/ttyUSB0, then log out and back in"},
        {{"/dev/ttyUSB0", "ana", "dialout", true, false},
         "your user joined the 'dialout' group, which owns /dev/ttyUSB0, after this session began: "
         "log out and back in"},
        {{"/dev/ttyUSB0", "ana", "dialout", true, true},
         "your user needs to be given access to /dev/ttyUSB0"},
        {{"/dev/ttyUSB0", "ana", std::nullopt, false, false},
         "your user needs to be given access to /dev/ttyUSB0"},
    };
    // These cases have no name, so the expected hint labels a failure.
    for (const auto& c : cases) EXPECT_EQ(board_access_hint(c.facts), c.hint) << c.hint;
}

}  // namespace
