/*
 * Backs the stop flag with an eventfd counter, so poll sees the descriptor readable from raise()
 * until lower() drains it.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "stop_signal.hpp"

namespace quorvane {

namespace {

int as_fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

}  // namespace

StopSignal::StopSignal() : handle_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (handle_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

StopSignal::~StopSignal() {
    ::close(as_fd(handle_));
}

void StopSignal::raise() {
    // Only the call that flips the flag writes, so repeated raises add nothing to the counter.
    if (raised_.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(as_fd(handle_), &one, sizeof one);
}

void StopSignal::lower() {
    if (!raised_.exchange(false)) return;
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(as_fd(handle_), &count, sizeof count);
}

void StopSignal::wait_on_handle(std::chrono::milliseconds limit) const {
    // The limit arrives cut to whole milliseconds, so one is added: 4.7 ms left comes in as 4 and
    // polls for 5.
    pollfd p{as_fd(handle_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(limit.count()) + 1);
}

}  // namespace quorvane
