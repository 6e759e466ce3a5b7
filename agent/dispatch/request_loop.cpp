#include "request_loop.hpp"

#include "logging.hpp"
#include "malformed_message.hpp"

namespace quorvane {

RequestLoop::~RequestLoop() {
    // Reached without stop() only when the agent unwinds on an error: the
    // thread would wait for tasks forever, and the error would never be told.
    if (thread_.joinable()) {
        board_.interrupt();
        stop(nullptr);
    }
    join();
}

void RequestLoop::start() {
    thread_ = std::thread([this] { run(); });
}

void RequestLoop::join() {
    if (thread_.joinable()) thread_.join();
}

void RequestLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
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
        tasks_.push_back([this, done = std::move(done)] {
            board_.close();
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
        if (stopping_ && tasks_.empty()) return;
    }
}

void RequestLoop::on_open(std::shared_ptr<Connection> connection) {
    post([this, connection] {
        // A new frontend starts with nothing known of the board's firmware;
        // the port, its name and the reader carry over.
        board_.frontend_replaced();
        frontends_.open(connection);
        connection->resume_reading();
    });
}

void RequestLoop::on_message(std::shared_ptr<Connection> connection, std::string text) {
    post([this, connection, text = std::move(text)] {
        // Messages read before the connection failed are not handled.
        if (!connection->is_open()) return;
        try {
            handlers_.handle_frontend_message(text, connection.get());
            connection->resume_reading();
        } catch (const MessageTooBig& e) {
            close_failed(connection, CloseCode::too_big, e.what());
        } catch (const std::exception& e) {
            // Cut short because the agent stops: nothing failed.
            if (board_.interrupted()) return;
            close_failed(connection, CloseCode::policy_error, e.what());
        }
    });
}

void RequestLoop::close_failed(const std::shared_ptr<Connection>& connection, CloseCode code,
                               const std::string& reason) {
    log_warning("Closing the frontend connection after a failed request: " + reason);
    frontends_.close(connection);
    connection->fail(code, reason);
}

void RequestLoop::on_close(std::shared_ptr<Connection> connection) {
    post([this, connection] { frontends_.close(connection); });
}

}  // namespace quorvane
