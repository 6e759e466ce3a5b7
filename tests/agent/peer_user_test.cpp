// Finding who owns the other end of a loopback connection, by each of the
// two ways Linux offers: the connections here are all our own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <vector>

#include "peer_user.hpp"
#include "socket_owner_linux.hpp"
#include "wait.hpp"

using namespace quorvane;
using quorvane::testing::eventually;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Listener {
    const char* what;
    const char* listen_on;
    const char* connect_to;
};

const Listener listeners[] = {
    {"IPv4", "127.0.0.1", "127.0.0.1"},
    {"IPv6", "::1", "::1"},
    // A dual-stack socket sees its IPv4 peer as ::ffff:127.0.0.1.
    {"IPv4 to a dual-stack socket", "::", "127.0.0.1"},
};

// A connection of this process to itself: both ends, as sockets.
struct Loopback {
    Loopback(asio::io_context& io, const Listener& listener)
        : acceptor(io), client(io), server(io) {
        const tcp::endpoint listen(asio::ip::make_address(listener.listen_on), 0);
        acceptor.open(listen.protocol());
        if (listen.address().is_v6()) {
            acceptor.set_option(asio::ip::v6_only(listen.address().to_v6().is_loopback()));
        }
        acceptor.bind(listen);
        acceptor.listen();
        client.connect(
            {asio::ip::make_address(listener.connect_to), acceptor.local_endpoint().port()});
        acceptor.accept(server);
    }
    tcp::acceptor acceptor;
    tcp::socket client;
    tcp::socket server;
};

TEST(PeerSocketOwner, FindsTheOwnerOfLoopbackConnections) {
    const std::uint32_t me = ::geteuid();
    linux_sockets::SockDiag sock_diag;
    PeerUserCheck agent_side(true);
    for (const auto& listener : listeners) {
        asio::io_context io;
        Loopback connection(io, listener);
        const auto source = connection.client.local_endpoint();
        const auto destination = connection.client.remote_endpoint();
        EXPECT_EQ(sock_diag.owner(source, destination), me) << listener.what;
        EXPECT_EQ(linux_sockets::owner_in_proc(source, destination), me) << listener.what;
        // As the agent asks it: from its own end of the connection.
        const auto owner = agent_side.peer_owner(connection.server.local_endpoint(),
                                                 connection.server.remote_endpoint());
        EXPECT_EQ(owner.value_or(Account{}).id, std::to_string(me)) << listener.what;
        if (listener.listen_on == std::string("::")) {
            EXPECT_TRUE(connection.server.remote_endpoint().address().to_v6().is_v4_mapped());
        }
    }
}

// A closed peer's socket lingers in TIME_WAIT, where the system reports root
// as its owner; and with no connection of these ends, the kernel may answer
// with the socket listening on the source port. Neither is an owner.
TEST(PeerSocketOwner, NoOwnerForPeersThatAreGoneOrNeverWere) {
    linux_sockets::SockDiag sock_diag;
    PeerUserCheck agent_side(true);
    for (const auto& listener : listeners) {
        asio::io_context io;
        Loopback connection(io, listener);
        const auto local = connection.server.local_endpoint();
        const auto remote = connection.server.remote_endpoint();
        connection.client.close();
        connection.server.close();
        EXPECT_TRUE(eventually([&] {
            return !sock_diag.owner(remote, local) &&
                   !linux_sockets::owner_in_proc(remote, local) &&
                   !agent_side.peer_owner(local, remote);
        })) << listener.what;

        const tcp::endpoint listening = connection.acceptor.local_endpoint();
        const tcp::endpoint nowhere(listening.address().is_v4()
                                        ? asio::ip::make_address("127.0.0.1")
                                        : asio::ip::make_address("::1"),
                                    1);
        EXPECT_EQ(sock_diag.owner(listening, nowhere), std::nullopt) << listener.what;
        EXPECT_EQ(linux_sockets::owner_in_proc(listening, nowhere), std::nullopt) << listener.what;
    }
}

// Among many connections, each one's owner is found: a lookup never misses
// a live local client.
TEST(PeerSocketOwner, FindsEveryOneOfManyConnections) {
    constexpr std::size_t count = 400;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 3 * count) GTEST_SKIP() << "too few descriptors allowed";
    const std::uint32_t me = ::geteuid();
    PeerUserCheck agent_side(true);
    for (const auto& listener : {listeners[0], listeners[1]}) {
        asio::io_context io;
        // One listener with many clients: the ports of the peers differ.
        tcp::acceptor acceptor(io, {asio::ip::make_address(listener.listen_on), 0});
        std::vector<tcp::socket> clients, servers;
        for (std::size_t i = 0; i < count; ++i) {
            clients.emplace_back(io).connect(acceptor.local_endpoint());
            servers.push_back(acceptor.accept());
        }
        std::size_t found = 0;
        for (const auto& server : servers) {
            const auto owner =
                agent_side.peer_owner(server.local_endpoint(), server.remote_endpoint());
            found += owner && owner->id == std::to_string(me);
        }
        EXPECT_EQ(found, count) << listener.what;
        // The slower way too, for a few of them.
        for (const std::size_t i : {std::size_t{0}, count / 2, count - 1}) {
            EXPECT_EQ(linux_sockets::owner_in_proc(servers[i].remote_endpoint(),
                                                   servers[i].local_endpoint()),
                      me)
                << listener.what << " #" << i;
        }
    }
}

}  // namespace

namespace {

// The program serving a loopback port is found by its listening socket,
// wherever it listens that loopback reaches; once it is gone, nothing is.
TEST(ListenerOwner, FoundByBothWaysWhileItListensAndNotAfter) {
    const std::uint32_t me = ::geteuid();
    linux_sockets::SockDiag sock_diag;
    PeerUserCheck agent_side(true);
    for (const char* address : {"127.0.0.1", "::1", "0.0.0.0", "::"}) {
        asio::io_context io;
        std::optional<tcp::acceptor> acceptor(std::in_place, io,
                                              tcp::endpoint(asio::ip::make_address(address), 0));
        const unsigned short port = acceptor->local_endpoint().port();
        const std::vector<std::uint32_t> mine{me};
        EXPECT_EQ(sock_diag.listeners(port).uids, mine) << address;
        EXPECT_EQ(linux_sockets::listeners_in_proc(port).uids, mine) << address;
        EXPECT_TRUE(agent_side.page_server(port).trusted) << address;
        acceptor.reset();
        const auto gone = sock_diag.listeners(port);
        EXPECT_TRUE(gone.ok && gone.uids.empty()) << address;
        EXPECT_TRUE(linux_sockets::listeners_in_proc(port).uids.empty()) << address;
        const PageServer nobody = agent_side.page_server(port);
        EXPECT_FALSE(nobody.trusted) << address;
        EXPECT_NE(nobody.why.find("nothing of this machine listens"), std::string::npos)
            << nobody.why;
    }
}

}  // namespace
