/*
 * Speaks a line protocol over two descriptors that it owns and closes. A command is written with a
 * line feed, and its reply is the first following line that is not an event, so commands must go
 * one at a time. Bytes read past the current line wait in pending_ for the next call.
 */
#include "vboard_control.hpp"

#include <poll.h>
#include <unistd.h>

#include <thread>

namespace quorvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, because poll takes a negative time-out as waiting for ever.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

VboardControl::VboardControl(int to_board, int from_board)
    : to_board_(to_board), from_board_(from_board) {}

VboardControl::~VboardControl() {
    close_input();
    if (from_board_ >= 0) ::close(from_board_);
}

void VboardControl::close_input() {
    if (to_board_ >= 0) ::close(to_board_);
    // With -1 the destructor does not close it again, and later commands return none.
    to_board_ = -1;
}

std::optional<std::string> VboardControl::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        pollfd p{from_board_, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
        char buffer[512];
        const ssize_t n = ::read(from_board_, buffer, sizeof buffer);
        // At the end of the output an unfinished last line stays in pending_ and is not returned.
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> VboardControl::command(const std::string& line,
                                                  std::chrono::milliseconds timeout) {
    const std::string text = line + "\n";
    if (to_board_ < 0 ||
        ::write(to_board_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return std::nullopt;
    }
    // Set once for all lines, so a stream of events cannot prolong the wait.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto reply = read_line(std::chrono::milliseconds(remaining_ms(deadline)));
        // Events interleave with replies.
        if (!reply || reply->rfind("event ", 0) != 0) return reply;
    }
}

std::optional<std::string> VboardControl::await_reply(const std::string& line,
                                                      const std::string& want,
                                                      std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::optional<std::string> reply;
    // The line is sent at least once, even with a time-out of zero; a missing reply never equals
    // `want`.
    do {
        reply = command(line);
        if (reply == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return reply;
}

}  // namespace quorvane::testing
