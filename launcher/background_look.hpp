#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane_gui {

// A look (at a port, say) that runs on a thread of its own, so that the
// window's thread never waits for it: it asks ready() from its timer. Used
// from one thread; each look must end within its own time-out, since the
// object's end waits for the looks it started.
template <typename Result>
class BackgroundLook {
  public:
    BackgroundLook() = default;
    BackgroundLook(const BackgroundLook&) = delete;
    BackgroundLook& operator=(const BackgroundLook&) = delete;
    ~BackgroundLook() {
        for (auto& [thread, state] : threads_) thread.join();
    }

    template <typename Look>
    void start(Look look) {
        reap();
        auto state = std::make_shared<State>();
        current_ = state;
        threads_.emplace_back(std::thread([state, look = std::move(look)]() mutable {
                                  Result result = look();
                                  std::lock_guard lock(state->mutex);
                                  state->result = std::move(result);
                                  state->done = true;
                              }),
                              state);
    }
    // A look was started and its result not yet taken.
    bool running() const { return current_ != nullptr; }
    // The result once the look is done, once; none before.
    std::optional<Result> ready() {
        if (!current_) return std::nullopt;
        const auto state = current_;
        std::lock_guard lock(state->mutex);
        if (!state->done) return std::nullopt;
        current_.reset();
        return std::move(state->result);
    }
    // Forgets the look under way; its thread is joined later.
    void cancel() { current_.reset(); }

  private:
    struct State {
        std::mutex mutex;
        bool done = false;             // (locked)
        std::optional<Result> result;  // (locked)
    };
    // Joins the threads whose looks are done.
    void reap() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            bool done = false;
            {
                std::lock_guard lock(it->second->mutex);
                done = it->second->done;
            }
            if (done) {
                it->first.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::shared_ptr<State> current_;
    std::vector<std::pair<std::thread, std::shared_ptr<State>>> threads_;
};

}  // namespace quorvane_gui
