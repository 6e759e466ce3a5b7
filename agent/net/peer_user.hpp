#pragma once

// Who may drive the board: on a machine shared by several accounts, every
// one of them can reach our loopback port, but only the account that started
// the agent (or the machine's own services) is served. The check is made
// once per connection, after its request has been read, so that idle
// sockets cost no lookup.
//
// A page is only as trusted as whoever serves it: any page can navigate the
// user's browser to another account's web server on localhost, and the
// browser then passes the check above. So a loopback origin counts as the
// machine's own only when the program listening on its port belongs to the
// agent's user or to the machine.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "http_gate.hpp"
#include "socket_owner.hpp"

namespace quorvane {

// Used by the io thread only.
class PeerUserCheck {
  public:
    // `enabled` false: every peer is served, whoever owns it, and every
    // loopback page is taken for the machine's own.
    explicit PeerUserCheck(bool enabled);

    // None when the peer of `socket` may be served; otherwise the refusal,
    // with one log warning per refused account.
    std::optional<Refusal> check(const boost::asio::ip::tcp::socket& socket);

    // The account owning the socket at the other end of a connection of
    // this machine, given our socket's `local` and `remote` endpoints; none
    // when it cannot be found (the peer is gone, the lookups failed).
    std::optional<Account> peer_owner(const boost::asio::ip::tcp::endpoint& local,
                                      const boost::asio::ip::tcp::endpoint& remote);

    // Whether the pages of loopback `port` come from our own user or the
    // machine: every program listening there must be theirs, and one must.
    PageServer page_server(unsigned short port);

  private:
    bool trusted(const Account& account) const;

    SocketOwners owners_;
    bool enabled_;
    Account own_;
    // Bounded: accounts on a machine are few, but this never grows past it.
    std::set<std::string> warned_;
    bool warned_unknown_ = false;
};

// Set to 1, it does what --allow-other-users does.
inline constexpr const char* allow_other_users_variable = "QUORVANE_ALLOW_OTHER_USERS";

// What start-up has to say about who may use the agent: that it runs as
// root, or that other accounts may use the board (`others_allowed`).
void log_user_warnings(bool others_allowed);

}  // namespace quorvane
