#pragma once

// The serial ports as last listed, for the status page. Listing them can
// take a while (USB descriptors are read, a busy hub answers slowly), and
// the page is rendered on the thread that serves every socket: so the
// listing happens on a thread of its own, at most once per `max_age`, and
// whoever asks gets the latest listing at once, however many ask.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "discovery.hpp"

namespace quorvane {

class PortListCache {
  public:
    using Lister = std::function<std::vector<PortInfo>()>;

    // Starts listing at once, so the first page already shows the ports.
    explicit PortListCache(Lister list,
                           std::chrono::milliseconds max_age = std::chrono::seconds(1));
    ~PortListCache();
    PortListCache(const PortListCache&) = delete;
    PortListCache& operator=(const PortListCache&) = delete;

    // The latest listing (none before the first one is done); asks for a
    // new one when it is older than `max_age`. Never waits for the listing.
    std::optional<std::vector<PortInfo>> latest();
    // How many listings were made (for tests and benchmarks).
    std::size_t listings() const;

  private:
    void run();

    const Lister list_;
    const std::chrono::milliseconds max_age_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::vector<PortInfo>> ports_;       // (locked)
    std::chrono::steady_clock::time_point listed_at_;  // (locked)
    std::size_t listings_ = 0;                         // (locked)
    bool wanted_ = true;                               // (locked) a listing is asked for
    bool listing_ = false;                             // (locked) one is under way
    bool stopping_ = false;                            // (locked)
    std::thread thread_;                               // last: starts when all else is set
};

}  // namespace quorvane
