#include <gtest/gtest.h>

#include <string>

#include "board_access.hpp"

namespace {

using quorvane::board_access_advice;
using quorvane::BoardAccessFacts;

// Replugging is always the first advice; what follows depends on what the
// group database and this session say.
TEST(BoardAccessAdvice, ChoosesByGroupDatabaseAndSession) {
    const std::string first =
        "No permission to open the board on /dev/ttyUSB0. Unplug the board and plug it in again; "
        "if that does not help, ";
    const struct {
        const char* name;
        BoardAccessFacts facts;
        std::string advice;
    } cases[] = {
        {"not in the group",
         {"/dev/ttyUSB0", "jo\xC3\xA3o", "dialout", false, false},
         first +
             "join the 'dialout' group, which owns /dev/ttyUSB0, with: sudo usermod -aG dialout "
             "jo\xC3\xA3o and then log out and back in, since a new group counts from the next "
             "login."},
        {"joined after this session began",
         {"/dev/ttyUSB0", "ana", "dialout", true, false},
         first +
             "log out and back in: your user is in the 'dialout' group, but this session started "
             "before it joined."},
        {"session has the group already",
         {"/dev/ttyUSB0", "ana", "dialout", true, true},
         first + "your user needs to be given access to /dev/ttyUSB0."},
        {"no group to join",
         {"/dev/ttyUSB0", "ana", std::nullopt, false, false},
         first + "your user needs to be given access to /dev/ttyUSB0."},
        {"another group",
         {"/dev/ttyUSB0", "ana", "uucp", false, false},
         first +
             "join the 'uucp' group, which owns /dev/ttyUSB0, with: sudo usermod -aG uucp ana and "
             "then log out and back in, since a new group counts from the next login."},
    };
    for (const auto& c : cases) EXPECT_EQ(board_access_advice(c.facts), c.advice) << c.name;
}

}  // namespace
