#pragma once

#include <functional>
#include <memory>

namespace quorvane_gui {

// One launcher per user: the first one started holds the place while it
// runs; a later one asks it to show its window and ends.
//
// Threads: created and used on the window's thread only; `on_show` runs
// from the event loop.
class SingleInstance {
  public:
    // Claims the place, or finds it held. Never fails: when the system
    // refuses what it needs, this launcher runs as if it were the only one
    // (a second window is better than none).
    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    bool first() const;
    // For a launcher that is not the first: asks the first to show its
    // window. True when it said it would; false when it did not answer in a
    // few seconds, or when it ended meanwhile and this launcher took the
    // place (then `first()` holds).
    bool ask_first_to_show();
    // For the first launcher, once its window exists: runs `on_show` from
    // the event loop whenever a later launcher asks.
    void serve(std::function<void()> on_show);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvane_gui
