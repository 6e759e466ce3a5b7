/*
 * Runs connection events as tasks on one thread, in the order they were posted. The on_ methods
 * only queue a closure; run() takes each one off the queue and calls it without holding the lock.
 * A connection is told to read on only after its current message has been handled, so a slow
 * request holds back that frontend and its messages do not pile up here.
 */
#include "request_loop.hpp"

#include "board_link.hpp"
#include "logging.hpp"
#include "messages.hpp"
#include "requests.hpp"

namespace quorvane {

void open_frontend(const std::shared_ptr<Frontend>& connection) {
    auto& state = agent_state();
    std::lock_guard lock(state.mutex);
    state.frontend_websocket = connection;
    state.flashed_firmware_version = std::monostate{};
    connection->send(agent_status_message());
}

void close_frontend(const std::shared_ptr<Frontend>& connection) {
    auto& state = agent_state();
    std::lock_guard lock(state.mutex);
    // A newer frontend may already have taken the place, and the late close of an older one must
    // leave it registered.
    if (state.frontend_websocket == connection) state.frontend_websocket.reset();
}

RequestLoop::~RequestLoop() {
    join();
}

void RequestLoop::start() {
    thread_ = std::thread([this] { run(); });
}

void RequestLoop::join() {
    // Waits for run() to end, which takes a stop() first.
    if (thread_.joinable()) thread_.join();
}

void RequestLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        // Refusing tasks from here on keeps the closing task the last one.
        if (stopping_) return;
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void RequestLoop::stop(std::function<void()> done) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        tasks_.clear();
        tasks_.push_back([done = std::move(done)] {
            stop_reader_and_close_port();
            if (done) done();
        });
    }
    ready_.notify_one();
}

void RequestLoop::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !tasks_.empty(); });
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        std::lock_guard lock(mutex_);
        // If stop() came while a task was running, its closing task is still queued here, so the
        // loop goes round once more before it ends.
        if (stopping_ && tasks_.empty()) return;
    }
}

void RequestLoop::on_open(std::shared_ptr<Connection> connection) {
    post([connection] {
        open_frontend(connection);
        connection->resume_reading();
    });
}

void RequestLoop::on_message(std::shared_ptr<Connection> connection, std::string text) {
    post([connection, text = std::move(text)] {
        // Messages read before the connection failed are not handled.
        if (!connection->is_open()) return;
        try {
            handle_frontend_message(text);
            connection->resume_reading();
        } catch (const std::exception& e) {
            log_warning(std::string("Closing the frontend connection after a failed request: ") +
                        e.what());
            close_frontend(connection);
            connection->fail();
        }
    });
}

void RequestLoop::on_close(std::shared_ptr<Connection> connection) {
    post([connection] { close_frontend(connection); });
}

}  // namespace quorvane
