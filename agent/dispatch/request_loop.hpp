#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "board_link.hpp"
#include "connection.hpp"
#include "frontend_hub.hpp"
#include "request_handlers.hpp"

namespace quorvane {

// The request thread: runs connection events and request handlers one at a
// time, in arrival order, each to completion. Handlers may wait (port
// settling, avrdude, joining the reader) without stalling any socket.
class RequestLoop : public ConnectionEvents {
  public:
    RequestLoop(FrontendHub& frontends, BoardLink& board, RequestHandlers& handlers)
        : frontends_(frontends), board_(board), handlers_(handlers) {}
    // Still running (the agent unwinds on an error), it interrupts the board
    // and stops as stop() does before waiting for the thread.
    ~RequestLoop() override;

    void start();
    // Finishes the handler under way, then stops the board reader and ends
    // the thread; `done` runs last, on the request thread.
    void stop(std::function<void()> done);
    void join();

    void on_open(std::shared_ptr<Connection> connection) override;
    void on_message(std::shared_ptr<Connection> connection, std::string text) override;
    void on_close(std::shared_ptr<Connection> connection) override;

  private:
    void post(std::function<void()> task);
    void close_failed(const std::shared_ptr<Connection>& connection, CloseCode code,
                      const std::string& reason);
    void run();

    FrontendHub& frontends_;
    BoardLink& board_;
    RequestHandlers& handlers_;

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quorvane
