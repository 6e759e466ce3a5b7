#pragma once

// The board reader's thread and its stop flag, for the request thread alone.
// There is never more than one thread: start() first stops and joins the one
// before, so a thread object that can still be joined is never overwritten
// (which would end the process).

#include <functional>
#include <thread>
#include <utility>

#include "stop_signal.hpp"

namespace quorvane {

class ReaderThread {
  public:
    ReaderThread() = default;
    ~ReaderThread() { stop(); }
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;

    // Runs `body` on a new thread with the flag lowered.
    void start(std::function<void(const StopSignal&)> body) {
        stop();
        stop_.lower();
        thread_ = std::thread([this, body = std::move(body)] { body(stop_); });
    }
    // Raises the flag so the thread's waits end.
    void request_stop() { stop_.raise(); }
    // Raises the flag and waits until the thread has ended.
    void stop() {
        request_stop();
        if (thread_.joinable()) thread_.join();
    }
    // A thread was started and not yet joined; it may have ended on its own.
    bool started() const { return thread_.joinable(); }

  private:
    std::thread thread_;
    StopSignal stop_;
};

}  // namespace quorvane
