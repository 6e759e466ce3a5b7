// SIGTERM, SIGINT and SIGHUP end the agent cleanly whatever it is doing:
// reader stopped, board port and listening socket closed, no avrdude and no
// temporary file left behind, exit status 0. Waits under way are cut short,
// not sat out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>

#include <boost/asio/ip/tcp.hpp>

#include "robustness_support.hpp"
#include "scoped_env.hpp"

using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

const std::pair<int, const char*> signals[] = {
    {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// The frontend hears nothing more, and then why the connection closes.
::testing::AssertionResult told_the_agent_stops(WsClient& client) {
    if (const auto message = client.receive(20s)) {
        return ::testing::AssertionFailure() << "then " << *message;
    }
    const auto reason = client.peer_close_reason();
    if (reason.code != 1001 || reason.reason != "the agent is stopping") {
        return ::testing::AssertionFailure()
               << "closed with " << reason.code << " \"" << reason.reason << "\"";
    }
    return ::testing::AssertionSuccess();
}

bool accepts_connections(int port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
                   ec);
    return !ec;
}

TEST(Shutdown, WithTheReaderRunning) {
    for (const auto& [sig, name] : signals) {
        AgentProcess agent({"--debug"});
        PtyBoard board;
        WsClient client(agent.port());
        ASSERT_TRUE(started_greeted_and_attached(agent, client, board));

        agent.signal(sig);
        EXPECT_TRUE(told_the_agent_stops(client)) << name;
        EXPECT_EQ(agent.wait_exit(), 0) << name << "\n" << agent.log();
        EXPECT_TRUE(agent.wait_for_log("DEBUG:quorvane:Closing Arduino thread", 0ms)) << name;
        EXPECT_FALSE(accepts_connections(agent.port())) << name;
    }
}

// A frontend's own image is written to a private directory for avrdude.
std::string flash_with_image_request() {
    return R"({"type": "flash", "content": {"model": "uno", "firmware": "tm1638"}, )"
           R"("execution_mode": "accelerate", "hex": )"
           R"(":100000000C9434000C943E000C943E000C943E0082\n:00000001FF\n"})";
}

TEST(Shutdown, DuringAFlashEndsAvrdudeAndRemovesItsImage) {
    for (const auto& [sig, name] : signals) {
        const TempDir record("quorvane-shutdown");
        AgentProcess agent = agent_with_hanging_avrdude(record.path());
        PtyBoard board;
        WsClient client(agent.port());
        ASSERT_TRUE(started_greeted_and_attached(agent, client, board));

        client.send(flash_with_image_request());
        const auto pids = fake_avrdude_pids(record.path());
        ASSERT_TRUE(pids);
        const auto [avrdude, its_child] = *pids;
        const auto image = read_file(record.path() / "image_path");
        ASSERT_TRUE(image);
        ASSERT_TRUE(std::filesystem::exists(*image));

        agent.signal(sig);
        EXPECT_EQ(agent.wait_exit(20s), 0) << name << "\n" << agent.log();
        EXPECT_TRUE(process_gone(avrdude, true)) << name;
        EXPECT_TRUE(process_gone(its_child, true)) << name;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*image).parent_path())) << name;
        // Cut short, not waited out to avrdude's time-out.
        EXPECT_TRUE(agent.wait_for_log("Flashing stopped: the agent is stopping", 0ms))
            << agent.log();
        EXPECT_FALSE(agent.wait_for_log("timed out", 0ms)) << agent.log();
        EXPECT_FALSE(accepts_connections(agent.port())) << name;
    }
}

TEST(Shutdown, DuringTheSettleAfterOpeningTheBoard) {
    for (const auto& [sig, name] : signals) {
        AgentProcess agent({"--debug"});
        ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
        PtyBoard board;
        WsClient client(agent.port());
        ASSERT_EQ(client.receive(), greeting);
        client.send(check_request(board.path()));
        ASSERT_TRUE(agent.wait_for_log("Connected to Arduino on")) << agent.log();

        agent.signal(sig);
        // A check cut short is no board lost: no "disconnected".
        EXPECT_TRUE(told_the_agent_stops(client)) << name;
        EXPECT_EQ(agent.wait_exit(20s), 0) << name << "\n" << agent.log();
        // The version request after the settle never went out.
        EXPECT_EQ(board.read_until("v\n", 500ms), "") << name;
    }
}

TEST(Shutdown, DuringAWriteToABoardThatTakesNothing) {
    for (const auto& [sig, name] : signals) {
        AgentProcess agent({"--debug"});
        PtyBoard board;
        WsClient client(agent.port());
        ASSERT_TRUE(started_greeted_and_attached(agent, client, board));

        // Far more than a pseudo-terminal holds while nobody reads it.
        const std::string output =
            R"({"type": "output", "content": ")" + std::string(15 * 1024, 'x') + "\"}";
        for (int i = 0; i < 16; ++i) client.send(output);
        // The first one is being written (the board takes nothing, so the
        // write waits) or the next ones are waiting behind it.
        ASSERT_TRUE(agent.wait_for_log("[FRONTEND] {\"type\": \"output\"")) << agent.log();

        agent.signal(sig);
        EXPECT_EQ(agent.wait_exit(20s), 0) << name << "\n" << agent.log();
        // Ended by the signal, not by the write's own time-out.
        EXPECT_FALSE(agent.wait_for_log("Write timeout", 0ms)) << name << "\n" << agent.log();
    }
}

// Killed outright, the agent cannot end avrdude itself: avrdude is set up to
// die with it.
TEST(Shutdown, KilledOutrightTakesAvrdudeAlong) {
    const TempDir record("quorvane-shutdown");
    AgentProcess agent = agent_with_hanging_avrdude(record.path());
    PtyBoard board;
    WsClient client(agent.port());
    ASSERT_TRUE(started_greeted_and_attached(agent, client, board));
    client.send(flash_request());
    const auto pids = fake_avrdude_pids(record.path());
    ASSERT_TRUE(pids);

    agent.signal(SIGKILL);
    EXPECT_EQ(agent.wait_exit(), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return process_gone(pids->first, true); }));
    // What avrdude itself started is beyond that reach; the fake's hanging
    // child is cleaned up here.
    ::kill(pids->second, SIGKILL);
}

// Killed outright, the agent leaves a frontend's image behind; the next
// agent to start removes it, and only what belongs to agents that no longer
// run.
TEST(Shutdown, TheNextStartRemovesTheImageAnAgentKilledOutrightLeft) {
    const TempDir temp("quorvane-temp");
    const ScopedEnv tmpdir("TMPDIR", temp.path().string());
    const auto in_use = temp / ("quorvane-flash-" + std::to_string(::getpid()) + "-in-use");
    const auto not_ours = temp / "quorvane-flash-notes";
    std::filesystem::create_directory(in_use);
    std::filesystem::create_directory(not_ours);

    std::filesystem::path left;
    {
        const TempDir record("quorvane-shutdown");
        AgentProcess agent = agent_with_hanging_avrdude(record.path());
        PtyBoard board;
        WsClient client(agent.port());
        ASSERT_TRUE(started_greeted_and_attached(agent, client, board));
        client.send(flash_with_image_request());
        const auto pids = fake_avrdude_pids(record.path());
        ASSERT_TRUE(pids);
        const auto image = read_file(record.path() / "image_path");
        ASSERT_TRUE(image);
        left = std::filesystem::path(*image).parent_path();

        agent.signal(SIGKILL);
        EXPECT_EQ(agent.wait_exit(), 128 + SIGKILL);
        ::kill(pids->second, SIGKILL);  // the fake avrdude's own child
    }
    ASSERT_EQ(left.parent_path(), temp.path());
    ASSERT_TRUE(std::filesystem::exists(left));

    AgentProcess next({"--debug"});
    ASSERT_TRUE(next.wait_for_log("Quorvane Agent started on")) << next.log();
    EXPECT_FALSE(std::filesystem::exists(left)) << next.log();
    EXPECT_TRUE(std::filesystem::exists(in_use));
    EXPECT_TRUE(std::filesystem::exists(not_ours));
}

// The temporary folder may be shared, and anyone there can give a folder
// the name of a leftover: only a folder plainly left by an agent goes, one
// of the user's own holding nothing but an image, and nothing inside any
// other is followed or touched.
TEST(Shutdown, TheStartRemovesOnlyWhatIsPlainlyALeftoverOfAnAgent) {
    const TempDir temp("quorvane-temp");
    const TempDir elsewhere("quorvane-elsewhere");
    const ScopedEnv tmpdir("TMPDIR", temp.path().string());
    pid_t dead = 4194000;
    while (::kill(dead, 0) == 0 || errno != ESRCH) --dead;
    const std::string left = "quorvane-flash-" + std::to_string(dead) + "-";
    const auto write = [](const std::filesystem::path& path) {
        std::ofstream(path) << ":00000001FF\n";
    };
    const auto image_in = [&](const std::filesystem::path& dir) {
        std::filesystem::create_directory(dir);
        write(dir / "accelerate.hex");
    };
    // Outside the temporary folder, what a link there would lead to.
    image_in(elsewhere / "linked");
    write(elsewhere / "precious.txt");

    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        bool removed;
    } cases[] = {
        {"an image", image_in, true},
        {"empty", [](const auto& dir) { std::filesystem::create_directory(dir); }, true},
        {"an image and a file of the user's",
         [&](const auto& dir) {
             image_in(dir);
             write(dir / "notes.txt");
         },
         false},
        {"a folder inside",
         [](const auto& dir) { std::filesystem::create_directories(dir / "photos"); }, false},
        {"a link to a folder",
         [&](const auto& dir) {
             std::filesystem::create_directory_symlink(elsewhere / "linked", dir);
         },
         false},
        {"an image that is a link",
         [&](const auto& dir) {
             std::filesystem::create_directory(dir);
             std::filesystem::create_symlink(elsewhere / "precious.txt", dir / "accelerate.hex");
         },
         false},
        {"an image that is a folder",
         [](const auto& dir) { std::filesystem::create_directories(dir / "accelerate.hex"); },
         false},
        {"another account's",
         [&](const auto& dir) {
             image_in(dir);
             if (::geteuid() == 0) {
                 ::chown(dir.c_str(), 54321, 54321);
             } else {
                 std::filesystem::remove_all(dir);  // only root gives a folder away
             }
         },
         false},
    };
    int number = 0;
    for (const auto& c : cases) c.make(temp / (left + std::to_string(++number)));

    AgentProcess next({"--debug"});
    ASSERT_TRUE(next.wait_for_log("Quorvane Agent started on")) << next.log();
    number = 0;
    for (const auto& c : cases) {
        const auto dir = temp / (left + std::to_string(++number));
        if (std::string(c.name) == "another account's" && ::geteuid() != 0) continue;
        EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(dir)), c.removed)
            << c.name << "\n"
            << next.log();
    }
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "linked" / "accelerate.hex"));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "precious.txt"));
}

}  // namespace
