#pragma once

// One frontend's socket from its first byte to its end, and the bookkeeping
// that keeps the number of sockets bounded. io thread only, except for the
// Connection members (see server.hpp).

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <list>
#include <memory>

#include "http_gate.hpp"
#include "peer_user.hpp"
#include "served_page.hpp"
#include "server.hpp"

namespace quorvane {

class Session;

// Which sockets exist and in which stage, for the caps in server.hpp.
class Admission {
  public:
    Admission(HttpGate gate, PeerUserCheck peer_users, std::size_t max_pending,
              std::size_t max_open)
        : gate_(std::move(gate)),
          peer_users_(std::move(peer_users)),
          max_pending_(max_pending),
          max_open_(max_open) {}

    HttpGate& gate() { return gate_; }
    PeerUserCheck& peer_users() { return peer_users_; }

    // A new socket, still in its handshake. Drops the oldest such socket
    // when there are already too many.
    void add_pending(const std::shared_ptr<Session>& session);
    // Drops the oldest socket still in its handshake; false if there is none.
    bool evict_oldest_pending();
    // The handshake is through and the request allowed: true when it may
    // become an open connection, false when too many are open already.
    bool admit(Session& session);
    // The agent is closing it: it no longer counts as open.
    void closing(Session& session);
    // The socket is gone, in whatever stage it was.
    void remove(Session& session);

    std::size_t pending() const { return pending_.size(); }
    std::size_t open() const { return open_; }

  private:
    friend class Session;
    using PendingList = std::list<std::weak_ptr<Session>>;

    HttpGate gate_;
    PeerUserCheck peer_users_;
    const std::size_t max_pending_;
    const std::size_t max_open_;
    PendingList pending_;  // oldest first
    std::size_t open_ = 0;
    // Each flood is logged once, not once per socket.
    bool logged_pending_full_ = false;
    bool logged_open_full_ = false;
};

// Sessions share the admission, which lives until the last of them is gone;
// likewise `page`, which a plain GET of "/" is answered from (none: every
// request that asks for no WebSocket gets 404).
std::shared_ptr<Session> make_session(boost::asio::ip::tcp::socket socket, ConnectionEvents& events,
                                      const std::shared_ptr<Admission>& admission,
                                      std::shared_ptr<const PageSource> page);
// Reads the HTTP request; the rest follows from there.
void start_session(const std::shared_ptr<Session>& session);

}  // namespace quorvane
