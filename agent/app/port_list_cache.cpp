/*
 * Runs the lister on one worker thread and keeps its last good result for callers. latest() only
 * sets a flag and wakes run(), which lists with the mutex released and takes it again to store the
 * outcome.
 */
#include "port_list_cache.hpp"

#include "logging.hpp"

namespace quorvane {

PortListCache::PortListCache(Lister list, std::chrono::milliseconds max_age)
    : list_(std::move(list)), max_age_(max_age), thread_([this] { run(); }) {}

PortListCache::~PortListCache() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // A listing under way is finished first, so this can take as long as the lister does.
    thread_.join();
}

std::optional<std::vector<PortInfo>> PortListCache::latest() {
    std::lock_guard lock(mutex_);
    // Before the first listing is done, one is already asked for.
    const bool stale = listings_ > 0 && std::chrono::steady_clock::now() - listed_at_ >= max_age_;
    // Ten callers finding the list stale cause one listing, not ten.
    if (stale && !listing_ && !wanted_) {
        wanted_ = true;
        wake_.notify_one();
    }
    return ports_;
}

std::size_t PortListCache::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

void PortListCache::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return wanted_ || stopping_; });
        if (stopping_) return;
        wanted_ = false;
        listing_ = true;
        // Held during list_(), the mutex would make latest() wait for the hardware.
        lock.unlock();
        std::optional<std::vector<PortInfo>> ports;
        try {
            ports = list_();
        } catch (const std::exception& e) {
            log_warning(std::string("Could not list the serial ports: ") + e.what());
        }
        lock.lock();
        listing_ = false;
        // After a failure the previous ports stay on show.
        if (ports) ports_ = std::move(ports);
        // A failed listing counts too: it is not tried again at once.
        listed_at_ = std::chrono::steady_clock::now();
        ++listings_;
    }
}

}  // namespace quorvane
