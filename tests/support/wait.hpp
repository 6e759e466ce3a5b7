#pragma once

// Waiting in tests: for a condition, with a deadline, never a bare sleep.
#include <chrono>
#include <thread>

namespace quorvane::testing {

// Checks `condition` until it holds or `timeout` runs out; true if it held.
// The check itself is the condition, so a test asserts on the result.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quorvane::testing
