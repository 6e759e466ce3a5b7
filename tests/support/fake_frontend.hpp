#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frontend_link.hpp"

namespace quorvane::testing {

// A frontend that records what the agent sends it.
class FakeFrontend : public Frontend {
  public:
    void send(std::string text) override;
    bool is_open() const override;
    void close();

    // The next message not yet taken, waiting up to `timeout` for it.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for a message equal to `expected`, returning everything taken
    // on the way (the match last); empty when it never came.
    std::vector<std::string> until(const std::string& expected,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Everything received and not yet taken, without waiting.
    std::vector<std::string> drain();

  private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> messages_;
    bool open_ = true;
};

}  // namespace quorvane::testing
