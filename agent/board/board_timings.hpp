#pragma once

#include <chrono>

namespace quorvane {

// Waits the agent makes on the board; tests shorten them.
struct BoardTimings {
    std::chrono::milliseconds settle{2000};      // after opening the board port
    std::chrono::milliseconds retry_wait{2000};  // between reader reopen attempts
    std::chrono::milliseconds poll_pause{10};    // between version polls
};

}  // namespace quorvane
