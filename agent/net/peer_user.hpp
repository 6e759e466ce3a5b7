#pragma once

// Who may drive the board: on a machine shared by several accounts, every
// one of them can reach our loopback port, but only the account that started
// the agent (or root) is served. Where the system can tell who owns the
// other end of a loopback connection (Linux), the check is made once per
// connection, after its request has been read, so that idle sockets cost no
// lookup. Elsewhere (Windows) every peer passes and the loopback-only
// listening and the Host/Origin checks are what stands.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "http_gate.hpp"

namespace quorvane {

// Used by the io thread only.
class PeerUserCheck {
  public:
    // `enabled` false: every peer is served, whoever owns it.
    explicit PeerUserCheck(bool enabled);
    ~PeerUserCheck();
    PeerUserCheck(PeerUserCheck&&) noexcept;
    PeerUserCheck& operator=(PeerUserCheck&&) noexcept;

    // None when the peer of `socket` may be served; otherwise the refusal,
    // with one log warning per refused account.
    std::optional<Refusal> check(const boost::asio::ip::tcp::socket& socket);

    // The account owning the socket at the other end of a connection of
    // this machine, given our socket's `local` and `remote` endpoints; none
    // when it cannot be found (the peer is gone, the lookups failed) or the
    // system has no such notion.
    std::optional<std::uint32_t> peer_owner(const boost::asio::ip::tcp::endpoint& local,
                                            const boost::asio::ip::tcp::endpoint& remote);

  private:
    // What the system needs for lookups, set up at start.
    class Lookup;
    std::unique_ptr<Lookup> lookup_;
    bool enabled_;
    std::uint32_t own_uid_ = 0;
    std::string own_name_;
    // Bounded: accounts on a machine are few, but this never grows past it.
    std::set<std::uint32_t> warned_;
    bool warned_unknown_ = false;
};

// What start-up has to say about who may use the agent: that it runs as
// root, or that other accounts may use the board (`others_allowed`).
void log_user_warnings(bool others_allowed);

}  // namespace quorvane
