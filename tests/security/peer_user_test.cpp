// Another account on the same machine reaches our loopback port as easily as
// the user who started the agent: the built agent must serve only that user
// (and root). Needs root, to make a second account and to act as it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent_process.hpp"
#include "http_handshake.hpp"
#include "loopback_listener.hpp"
#include "processes.hpp"
#include "temporary_account.hpp"
#include "wait.hpp"
#include "wire_texts.hpp"
#include "ws_client.hpp"

using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* refusal_body = "Forbidden: this agent serves only the user who started it.\n";
constexpr const char* root_warning = "The agent runs as root";

// A forked child, killed and reaped if it still runs when this goes away.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

  private:
    pid_t pid_;
};

// The WebSocket handshake made by a process running as `uid`/`gid`, with
// `origin` as a page of that account's browser would send it: its HTTP
// status, its close code (0 for none) and the greeting, the close reason
// or the refusal's body, a line each. Status 0 when it could not be made.
Handshake handshake_as(uid_t uid, gid_t gid, int port,
                       const std::optional<std::string>& origin = std::nullopt) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {0, std::nullopt, "no pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_ends[0]);
        std::string report;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            report = "0\ncannot become uid " + std::to_string(uid);
        } else {
            try {
                const Handshake result = handshake(port, "localhost", origin);
                report = std::to_string(result.status) + "\n" +
                         std::to_string(result.close_code.value_or(0)) + "\n" +
                         (result.close_code      ? result.close_reason
                          : result.status == 101 ? result.message.value_or("")
                                                 : result.body);
            } catch (const std::exception& e) {
                report = std::string("0\n") + e.what();
            }
        }
        for (std::size_t written = 0; written < report.size();) {
            const ssize_t n =
                ::write(pipe_ends[1], report.data() + written, report.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    const Child child(pid);
    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait_for{pipe_ends[0], POLLIN, 0};
        if (::poll(&wait_for, 1, 100) <= 0) continue;
        char chunk[512];
        const ssize_t n = ::read(pipe_ends[0], chunk, sizeof chunk);
        if (n <= 0) break;
        report.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipe_ends[0]);
    const auto newline = report.find('\n');
    const auto second = newline == std::string::npos ? newline : report.find('\n', newline + 1);
    if (pid < 0 || second == std::string::npos) return {0, std::nullopt, "no report: " + report};
    Handshake result{std::stoi(report.substr(0, newline)), std::nullopt, report.substr(second + 1)};
    if (const int code = std::stoi(report.substr(newline + 1, second - newline - 1))) {
        result.close_code = code;
        result.close_reason = result.body;
    } else if (result.status == 101) {
        result.message = result.body;
    }
    return result;
}

// A web server of the account `uid`/`gid` on a loopback port, as far as
// the agent can tell: a process of that account listening there. Ends with
// the returned child.
std::pair<std::unique_ptr<Child>, int> listen_as(uid_t uid, gid_t gid) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {nullptr, 0};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_ends[0]);
        int port = 0;
        if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
            try {
                static const LoopbackListener server;
                port = server.port();
            } catch (const std::exception&) {
            }
        }
        if (::write(pipe_ends[1], &port, sizeof port) != sizeof port) ::_exit(1);
        ::close(pipe_ends[1]);
        for (;;) ::pause();
    }
    ::close(pipe_ends[1]);
    auto child = std::make_unique<Child>(pid);
    int port = 0;
    pollfd wait_for{pipe_ends[0], POLLIN, 0};
    if (pid < 0 || ::poll(&wait_for, 1, 30000) != 1 ||
        ::read(pipe_ends[0], &port, sizeof port) != sizeof port) {
        port = 0;
    }
    ::close(pipe_ends[0]);
    return {std::move(child), port};
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++found;
    }
    return found;
}

// Waits until the agent has handled everything sent before: a message it
// logs (with --debug) as it handles it, sent from a connection it serves.
void settle(const AgentProcess& agent, int round) {
    WsClient client(agent.port());
    ASSERT_EQ(client.receive(), greeting);
    const std::string type = "settle" + std::to_string(round);
    client.send(R"({"type": ")" + type + R"("})");
    ASSERT_TRUE(agent.wait_for_log("Unknown message type: " + type + "\n")) << agent.log();
}

class PeerUsers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "making and becoming another account needs root";
        if (!std::filesystem::exists("/usr/sbin/useradd")) GTEST_SKIP() << "no useradd";
        account_.emplace();
    }
    const Account& other() const { return account_->get(); }

  private:
    std::optional<TemporaryAccount> account_;
};

TEST_F(PeerUsers, AnotherAccountIsRefusedAndLoggedOnce) {
    AgentProcess agent({"--debug"});
    ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
    // The test runs as root, and so does the agent: it says it need not.
    EXPECT_EQ(count(agent.log(), root_warning), 1u) << agent.log();

    const Handshake own = handshake_as(0, 0, agent.port());
    EXPECT_EQ(own.status, 101) << own.body;
    EXPECT_EQ(own.message, greeting);

    for (int attempt = 0; attempt < 2; ++attempt) {
        const Handshake foreign = handshake_as(other().uid, other().gid, agent.port());
        EXPECT_EQ(foreign.status, 403) << attempt << ": " << foreign.body;
        EXPECT_EQ(foreign.body, refusal_body) << attempt;
    }
    // A page in that account's browser is told so in the close frame.
    const Handshake page =
        handshake_as(other().uid, other().gid, agent.port(), "https://boards.example.org");
    EXPECT_EQ(page.close_code, 4003) << page.body;
    EXPECT_EQ(page.close_reason, "this agent serves only the user who started it");
    EXPECT_EQ(page.message, std::nullopt);
    const std::string warning = "Refused a connection from user " + other().name + " (uid " +
                                std::to_string(other().uid) +
                                "): the agent serves only its own user (root)";
    ASSERT_TRUE(agent.wait_for_log(warning)) << agent.log();
    settle(agent, 1);
    EXPECT_EQ(count(agent.log(), "Refused a connection"), 1u) << agent.log();
}

TEST_F(PeerUsers, TheHiddenOptionServesEveryAccount) {
    AgentProcess agent({"--allow-other-users"});
    ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
    EXPECT_EQ(count(agent.log(), "Other accounts on this machine can use the board"), 1u)
        << agent.log();
    const Handshake foreign = handshake_as(other().uid, other().gid, agent.port());
    EXPECT_EQ(foreign.status, 101) << foreign.body;
    EXPECT_EQ(foreign.message, greeting);
    EXPECT_EQ(agent.log().find("Refused"), std::string::npos) << agent.log();
}

// Any page can send the user's browser to another account's web server on
// localhost, and the browser passes the same-user check: such a page is
// refused for who serves it, while the user's own servers stay allowed, and
// so does an origin allowed by name.
TEST_F(PeerUsers, APageServedByAnotherAccountIsRefusedAndOwnPagesAreGreeted) {
    const auto listened = listen_as(other().uid, other().gid);
    const int foreign_port = listened.second;  // served while `listened` lives
    ASSERT_NE(foreign_port, 0);
    const std::string foreign = "http://localhost:" + std::to_string(foreign_port);
    const LoopbackListener own_server;

    AgentProcess agent;
    ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
    const std::string host = "localhost:" + std::to_string(agent.port());
    const Handshake refused = handshake(agent.port(), host, foreign);
    EXPECT_EQ(refused.close_code, 4003) << refused.status << " " << refused.body;
    EXPECT_EQ(refused.close_reason,
              "this page is not served by the agent's user; that user can allow its origin with "
              "--allow-origin");
    EXPECT_EQ(refused.message, std::nullopt);
    EXPECT_EQ(refused.after_close, "");
    const std::string account =
        "user " + other().name + " (uid " + std::to_string(other().uid) + ")";
    EXPECT_TRUE(agent.wait_for_log("WARNING:quorvane:Refused a connection from origin " + foreign +
                                   ": it is served by another account of this machine (" + account +
                                   "), and a page is only as trusted as whoever "
                                   "serves it. If it is a frontend you trust, start the agent "
                                   "with --allow-origin " +
                                   foreign + " or add it to QUORVANE_ALLOWED_ORIGINS\n"))
        << agent.log();
    EXPECT_TRUE(agent.wait_for_log("\nNOTICE:quorvane:refused_origin:A page from " + foreign +
                                   " was refused: it is served by another account of this "
                                   "machine (" +
                                   account + "). Only if it is a frontend you trust"))
        << agent.log();

    const Handshake own = handshake(agent.port(), host, own_server.origin());
    EXPECT_EQ(own.status, 101) << own.body;
    EXPECT_EQ(own.message, greeting);

    AgentProcess named({"--allow-origin", foreign});
    ASSERT_TRUE(named.wait_for_log("Quorvane Agent started on")) << named.log();
    const Handshake allowed =
        handshake(named.port(), "localhost:" + std::to_string(named.port()), foreign);
    EXPECT_EQ(allowed.status, 101) << allowed.body;
    EXPECT_EQ(allowed.message, greeting);
}

// The agent as an ordinary user: that user and root are served, a third
// account is not.
TEST_F(PeerUsers, AnAgentOfAnotherUserServesThatUserAndRoot) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
    const int port = free_port();
    Process agent({"/usr/bin/setpriv", "--reuid", std::to_string(other().uid), "--regid",
                   std::to_string(other().gid), "--clear-groups", AgentProcess::executable(),
                   "--port", std::to_string(port)});
    ASSERT_TRUE(eventually([&] {
        return agent.stderr_text().find("Quorvane Agent started on") != std::string::npos;
    })) << agent.stderr_text();
    EXPECT_EQ(agent.stderr_text().find(root_warning), std::string::npos) << agent.stderr_text();

    const struct {
        const char* who;
        uid_t uid;
        gid_t gid;
        int status;
    } cases[] = {
        {"the agent's own user", other().uid, other().gid, 101},
        {"root", 0, 0, 101},
        {"a third account", other().uid + 1, other().gid, 403},
    };
    for (const auto& c : cases) {
        const Handshake result = handshake_as(c.uid, c.gid, port);
        EXPECT_EQ(result.status, c.status) << c.who << ": " << result.body;
        if (c.status == 101) {
            EXPECT_EQ(result.message, greeting) << c.who;
        }
    }
    EXPECT_TRUE(eventually([&] {
        // Named when that uid happens to be an account, else by number.
        const std::string log = agent.stderr_text(), uid = std::to_string(other().uid + 1);
        return log.find("Refused a connection from uid " + uid + ":") != std::string::npos ||
               log.find("(uid " + uid + "): the agent serves only") != std::string::npos;
    })) << agent.stderr_text();
}

// Every one of many clients connecting at once is found to be our own: the
// check never refuses a live local client.
TEST(PeerUsersUnderLoad, EveryConcurrentClientOfTheOwnUserIsGreeted) {
    AgentProcess agent;
    ASSERT_TRUE(agent.wait_for_log("Quorvane Agent started on")) << agent.log();
    constexpr int threads = 4;
    constexpr int each = 50;
    std::atomic<int> greeted{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                try {
                    const Handshake result = handshake(
                        agent.port(), "localhost:" + std::to_string(agent.port()), std::nullopt);
                    if (result.status == 101 && result.message == greeting) ++greeted;
                } catch (const std::exception&) {
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(greeted.load(), threads * each) << agent.log();
    EXPECT_EQ(agent.log().find("Refused"), std::string::npos) << agent.log();
}

}  // namespace
