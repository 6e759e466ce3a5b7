// A frontend that stops reading while the board floods: its backlog in the
// agent is capped, the connection is dropped, and nobody else waits on it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "robustness_support.hpp"

using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

TEST(BoundedQueue, FrozenFrontendIsDroppedWhileTheReaderGoesOn) {
    AgentProcess agent;
    PtyBoard board;
    WsClient frozen(agent.port());
    ASSERT_TRUE(started_greeted_and_attached(agent, frozen, board));
    const std::size_t fds_with_frozen = open_fd_count(agent.pid());

    // From here on `frozen` reads nothing. Long state lines fill the socket
    // buffers and the cap in a few seconds even in a sanitizer build; the
    // cap has to be reached before the keep-alive (pings unanswered for 20 s)
    // would end the connection on its own. Control characters go out as
    // six-byte escapes, so each byte from the board weighs six in the queue.
    const std::string warning = "Frontend is not reading its messages; closing its connection";
    const std::string chunk = [] {
        std::string text;
        for (int i = 0; i < 4; ++i) text += "s" + std::string(1000, '\x01') + "x\n";
        return text;
    }();
    std::size_t lines_written = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (agent.log().find(warning) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        board.write(chunk);
        lines_written += 4;
    }
    ASSERT_NE(agent.log().find(warning), std::string::npos) << "after " << lines_written;

    // The agent lets go of the socket at once rather than wait for a peer that
    // reads nothing to take a close frame; the keep-alive would only notice
    // after 10 s or more.
    std::size_t fds = 0;
    EXPECT_TRUE(
        eventually([&] { return (fds = open_fd_count(agent.pid())) < fds_with_frozen; }, 5s))
        << fds << " descriptors, " << fds_with_frozen << " while the frontend was connected";

    // Memory stays near the cap however much more the board sends.
    for (int i = 0; i < 5000; ++i) board.write(chunk);
    const std::size_t peak_kib = status_kib(agent.pid(), "VmHWM");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak_kib, 64u * 1024u) << "lines written: " << lines_written;
#endif
    RecordProperty("agent_peak_kib", static_cast<int>(peak_kib));

    // Another frontend is served, and the reader still relays the board.
    WsClient next(agent.port());
    ASSERT_EQ(next.receive(), greeting);
    board.write("sstill here\n");
    std::optional<std::string> message;
    do {
        message = next.receive();
    } while (message && *message != R"({"type": "state", "content": "still here"})");
    EXPECT_TRUE(message) << agent.log().substr(0, 2000);
    EXPECT_TRUE(frozen.closed_by_peer());
}

// A frontend that reads, only more slowly than the board floods, is not
// mistaken for a frozen one: the board is held back and every line arrives.
TEST(BoundedQueue, SlowFrontendGetsEveryLineInOrder) {
    AgentProcess agent;
    PtyBoard board;
    WsClient client(agent.port());
    ASSERT_TRUE(started_greeted_and_attached(agent, client, board));

    // About 16 MiB of messages, twice the cap.
    constexpr int lines = 300000;
    std::atomic<bool> write_failed{false};
    std::thread flood([&] {
        std::string chunk;
        try {
            for (int k = 0; k < lines; ++k) {
                chunk += "i" + std::to_string(2 * k) + "\n";
                if (chunk.size() > 4000 || k + 1 == lines) {
                    board.write(chunk);
                    chunk.clear();
                }
            }
        } catch (const std::exception&) {
            write_failed = true;
        }
    });
    int expected = 0;
    for (; expected < lines; ++expected) {
        const auto message = client.receive(30s);
        const std::string want = R"({"type": "input", "content": {"id": )" +
                                 std::to_string(expected) + R"(, "value": 0}})";
        if (message != want) {
            ADD_FAILURE() << "line " << expected << ": " << message.value_or("(nothing)");
            break;
        }
    }
    flood.join();
    EXPECT_EQ(expected, lines);
    EXPECT_FALSE(write_failed);
    EXPECT_EQ(agent.log().find("not reading"), std::string::npos) << agent.log();
}

}  // namespace
