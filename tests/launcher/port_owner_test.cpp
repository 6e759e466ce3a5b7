// What holds the launcher's port decides what its window says, and that is
// judged by whose program it is: a header anyone can send proves nothing,
// and a program that listens without ever taking a connection still holds
// the port. Run in a private network of their own, where port 8765 is free.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "agent_reports.hpp"
#include "local_network.hpp"
#include "scoped_env.hpp"
#include "subprocess_controller.hpp"
#include "temporary_account.hpp"
#include "test_support.hpp"
#include "unique_fd.hpp"
#include "wait.hpp"

namespace {

using namespace launcher_test;
using namespace quorvane::testing;
using quorvane::UniqueFd;
using quorvane_gui::AgentState;
using quorvane_gui::SubprocessController;

constexpr int AGENT_PORT = 8765;
bool network_isolated = false;

// The agent's port on the loopback address of `family`.
sockaddr_storage agent_address(int family, socklen_t& length) {
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(AGENT_PORT);
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in4;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(AGENT_PORT);
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    }
    return address;
}

// A socket listening on the agent's port of one loopback address; `backlog`
// as listen() takes it.
UniqueFd listen_on(int family, int backlog) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const sockaddr_storage address = agent_address(family, length);
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        return UniqueFd();
    }
    return fd;
}

// Another account's program on the port that answers every request as the
// agent would, Server header and all. Killed and reaped with the object.
class Impostor {
  public:
    explicit Impostor(const Account& account) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) serve(account, ready[1]);
        ::close(ready[1]);
        char byte = 0;
        pollfd wait_for{ready[0], POLLIN, 0};
        listening_ = pid_ > 0 && ::poll(&wait_for, 1, 30000) == 1 &&
                     ::read(ready[0], &byte, 1) == 1 && byte == '1';
        ::close(ready[0]);
    }
    ~Impostor() { end(); }
    Impostor(const Impostor&) = delete;
    Impostor& operator=(const Impostor&) = delete;

    bool listening() const { return listening_; }
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    [[noreturn]] static void serve(const Account& account, int ready) {
        const bool became = ::setgroups(0, nullptr) == 0 && ::setgid(account.gid) == 0 &&
                            ::setuid(account.uid) == 0;
        const UniqueFd v4 = became ? listen_on(AF_INET, 16) : UniqueFd();
        const UniqueFd v6 = became ? listen_on(AF_INET6, 16) : UniqueFd();
        const char answer = v4 && v6 ? '1' : '0';
        if (::write(ready, &answer, 1) != 1 || answer != '1') ::_exit(1);
        const char* reply =
            "HTTP/1.1 200 OK\r\nServer: Quorvane Agent\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n";
        for (;;) {
            pollfd both[2] = {{v4.get(), POLLIN, 0}, {v6.get(), POLLIN, 0}};
            if (::poll(both, 2, -1) <= 0) continue;
            for (const auto& one : both) {
                if (!(one.revents & POLLIN)) continue;
                const int client = ::accept(one.fd, nullptr, nullptr);
                if (client < 0) continue;
                char request[1024];
                pollfd readable{client, POLLIN, 0};
                if (::poll(&readable, 1, 1000) == 1 &&
                    ::read(client, request, sizeof request) > 0) {
                    (void)!::write(client, reply, std::strlen(reply));
                }
                ::close(client);
            }
        }
    }

    pid_t pid_ = -1;
    bool listening_ = false;
};

// Our own program that listens on the port but never takes a connection:
// its queue is full, so a new connection is neither taken nor refused.
struct NeverAccepting {
    NeverAccepting() {
        for (const int family : {AF_INET, AF_INET6}) listeners.push_back(listen_on(family, 0));
        for (const int family : {AF_INET, AF_INET6}) {
            for (int i = 0; i < 8 && !full[family == AF_INET6]; ++i) fill(family);
        }
    }
    bool ready() const { return listeners[0] && listeners[1] && full[0] && full[1]; }

    // One more connection; the queue is full once one is left hanging.
    void fill(int family) {
        UniqueFd client(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        socklen_t length = 0;
        const sockaddr_storage address = agent_address(family, length);
        (void)::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), length);
        pollfd writable{client.get(), POLLOUT, 0};
        if (::poll(&writable, 1, 500) == 0) full[family == AF_INET6] = true;
        clients.push_back(std::move(client));
    }

    std::vector<UniqueFd> listeners;
    std::vector<UniqueFd> clients;
    bool full[2] = {false, false};
};

class PortOwnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!network_isolated) GTEST_SKIP() << "no private network namespace";
    }
    void TearDown() override {
        if (const auto record = read_record(dir_ / "record"); record.count("pid") != 0) {
            const int pid = std::stoi(record.find("pid")->second);
            ::kill(pid, SIGKILL);
        }
    }

    // Starts an agent that finds its port taken, and ticks like the window
    // until the controller waits for the port and says who holds it.
    std::optional<std::string> taken_text(SubprocessController& ctl) {
        ScopedEnv status("FAKE_AGENT_EXIT", std::to_string(quorvane::EXIT_STATUS_ADDRESS_IN_USE));
        if (!ctl.start()) return std::nullopt;
        eventually([&] {
            ctl.tick();
            return ctl.state() == AgentState::waiting && ctl.last_error().has_value();
        });
        std::filesystem::remove(dir_ / "record");
        return ctl.last_error();
    }

    TempDir dir_;
    ScopedEnv record_env_{"FAKE_AGENT_RECORD", (dir_ / "record").string()};
};

TEST_F(PortOwnerTest, AnotherAccountsProgramIsNamedWhateverItAnswers) {
    if (::geteuid() != 0) GTEST_SKIP() << "making and becoming another account needs root";
    if (!std::filesystem::exists("/usr/sbin/useradd")) GTEST_SKIP() << "no useradd";
    const TemporaryAccount account;
    Impostor impostor(account.get());
    ASSERT_TRUE(impostor.listening());

    SubprocessController ctl(FAKE_AGENT_PATH, "localhost", AGENT_PORT);
    EXPECT_EQ(taken_text(ctl), "Port 8765 is held by a program of another user (" +
                                   account.get().name +
                                   "). This window starts the agent once the port is free.");
    EXPECT_EQ(ctl.state(), AgentState::waiting);

    impostor.end();
    EXPECT_TRUE(eventually([&] {
        ctl.tick();
        return ctl.state() == AgentState::running;
    })) << "did not take over the free port";
    ctl.stop();
}

// A connection that is never taken is no free port: the window waits for it
// rather than start agents that fail on it, one after another.
TEST_F(PortOwnerTest, AListenerThatNeverAcceptsHoldsThePort) {
    NeverAccepting holder;
    ASSERT_TRUE(holder.ready()) << "could not fill the listeners' queues";

    SubprocessController ctl(FAKE_AGENT_PATH, "localhost", AGENT_PORT);
    EXPECT_EQ(taken_text(ctl),
              "Port 8765 is in use by another program. This window starts the agent once the "
              "port is free.");
    // Looked at every second: no agent is started meanwhile.
    const auto until = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < until) {
        ctl.tick();
        ASSERT_FALSE(std::filesystem::exists(dir_ / "record")) << "started while the port was held";
        ASSERT_EQ(ctl.state(), AgentState::waiting);
        std::this_thread::sleep_for(100ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool listing = false;
    for (char** a = argv; *a; ++a)
        listing = listing || std::strncmp(*a, "--gtest_list_tests", 18) == 0;
    if (!listing) network_isolated = enter_private_network(argv, true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
