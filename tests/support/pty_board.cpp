#include "pty_board.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvane::testing {

PtyBoard::PtyBoard() {
    open_pair();
}

PtyBoard::~PtyBoard() {
    unplug();
}

void PtyBoard::open_pair() {
    int slave = -1;
    char name[256];
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master_, &slave, name, &raw, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    // Until the agent opens its end, a closed slave would make the master
    // report a hang-up; keep one open here, as a device node exists while
    // the board is plugged in.
    slave_keepalive_ = slave;
    ::fcntl(slave_keepalive_, F_SETFD, FD_CLOEXEC);
    std::error_code ec;
    // create_symlink fails if the name is taken, so a leftover link goes first.
    std::filesystem::remove(link_, ec);
    std::filesystem::create_symlink(name, link_);
    received_.clear();
}

void PtyBoard::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else {
            // A full terminal buffer ends up here; the 5 s limit applies to each stall, not to the
            // whole text.
            pollfd p{master_, POLLOUT, 0};
            if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("board write timed out");
        }
    }
}

std::string PtyBoard::read_until(std::string_view needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Bytes past the needle stay for the next call: with "ab\ncd" and "\n" this returns "ab\n"
        // and keeps "cd".
        if (const auto at = received_.find(needle); at != std::string::npos) {
            std::string out = received_.substr(0, at + needle.size());
            received_.erase(0, at + needle.size());
            return out;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || master_ < 0) return {};
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
    }
}

void PtyBoard::unplug() {
    // The slave first: once the master closes, the agent may hear of the
    // loss and look for what still holds the device, which must not be us.
    if (slave_keepalive_ >= 0) ::close(slave_keepalive_);
    if (master_ >= 0) ::close(master_);
    master_ = slave_keepalive_ = -1;
    std::error_code ec;
    std::filesystem::remove(link_, ec);
}

void PtyBoard::plug() {
    unplug();
    open_pair();
}

}  // namespace quorvane::testing
