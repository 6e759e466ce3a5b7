#pragma once

// The WebSocket server.
//
// Threads and ownership:
// - The io thread (the one running the io_context) owns the acceptors and
//   every connection: its WebSocket stream, its outgoing queue and its read
//   buffer. Nothing else touches them.
// - Every public member of a Connection may be called from any thread; it
//   only posts work to the io thread, so it never blocks and needs no lock.
//   The few values other threads read (open, backlog, stall) are atomics.
// - Connection events (opened, message, ended) go to ConnectionEvents in
//   arrival order; the request loop behind it runs handlers on its own
//   thread, never on the io thread.
// - Each connection reads one message at a time and reads the next only
//   after the request thread has handled it, so a flood waits in the socket,
//   not in our memory.
// - Memory is bounded by the caps below: connections still in their
//   handshake (the oldest is dropped to make room), open connections (more
//   are refused with 503), the size of one message, and the backlog of
//   unsent messages. Read buffers are released after each message.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection.hpp"
#include "message_limits.hpp"
#include "origin_policy.hpp"
#include "peer_user.hpp"
#include "served_page.hpp"

namespace quorvane {

struct HttpService;

// Binding or resolving the listening address failed.
class ListenError : public std::runtime_error {
  public:
    explicit ListenError(const std::string& what, bool address_in_use = false)
        : std::runtime_error(what), address_in_use_(address_in_use) {}
    // Another socket holds the address: told by the error code, not its text.
    bool address_in_use() const { return address_in_use_; }

  private:
    bool address_in_use_;
};

// Connections that have not finished their handshake; beyond this, the
// oldest of them is dropped. A real frontend finishes within milliseconds,
// so under a flood of idle or slow sockets it is the attacker's that go.
inline constexpr std::size_t MAX_PENDING_CONNECTIONS = 256;

// Open WebSocket connections; beyond this, a new one is refused with 503.
inline constexpr std::size_t MAX_OPEN_CONNECTIONS = 64;

// Largest backlog of unsent messages per connection before the frontend is
// considered frozen and dropped.
inline constexpr std::size_t MAX_QUEUED_BYTES = 8 * 1024 * 1024;

// A write in flight for this long means a peer that has stopped reading.
inline constexpr std::chrono::milliseconds WRITE_STALL_LIMIT{1000};

class Server {
  public:
    // Binds every address that `host` resolves to (IPv4 and IPv6), so a
    // browser reaches the agent whichever loopback address it tries.
    // `policy`: which pages and host names may be served. `peer_users`:
    // which local accounts. `page`: what a plain GET of "/" shows; called on
    // the io thread. `files`: served at their paths as they are.
    Server(boost::asio::io_context& io, ConnectionEvents& events, const std::string& host,
           const std::string& port, OriginPolicy policy, PeerUserCheck peer_users, PageSource page,
           std::vector<ServedFile> files = {});
    ~Server();
    // Stops listening.
    void close();
    // Any thread: closes every open connection with `code` and `reason`
    // (and any that opens from now on); `done` runs on the io thread once
    // all have ended.
    void close_connections(CloseCode code, std::string reason, std::function<void()> done);
    std::vector<boost::asio::ip::tcp::endpoint> endpoints() const;
    // The port listened on (the one the system chose, when asked for 0).
    unsigned short port() const;

  private:
    class Listener;

    // Binds and listens on each address; those of a family the machine
    // lacks are skipped. Throws ListenError.
    void listen_on(boost::asio::io_context& io, std::vector<boost::asio::ip::tcp::endpoint> wanted);

    boost::asio::io_context& io_;
    std::shared_ptr<HttpService> service_;  // io thread only
    std::vector<std::unique_ptr<Listener>> listeners_;
};
}  // namespace quorvane
