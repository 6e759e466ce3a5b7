#pragma once

// The two ways Linux tells who owns a TCP socket, each on its own so that a
// test can try both. `source` and `destination` are the socket's own ends
// (its local and its remote endpoint). None when it is not found, or found
// in a state whose owner the system no longer reports (TIME_WAIT shows
// root).

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "unique_fd.hpp"

namespace quorvane::linux_sockets {

// The uids of the sockets listening on a port that loopback reaches; `ok`
// false when the system could not be asked.
struct ListenerUids {
    bool ok = false;
    std::vector<std::uint32_t> uids;
};

// The kernel's socket diagnostics, asked for exactly one socket at a time.
// Its netlink socket is opened once and kept: a lookup then needs no new
// descriptor, and still works when a flood has taken all the others.
class SockDiag {
  public:
    SockDiag();

    std::optional<std::uint32_t> owner(const boost::asio::ip::tcp::endpoint& source,
                                       const boost::asio::ip::tcp::endpoint& destination);
    ListenerUids listeners(unsigned short port);

  private:
    std::optional<std::uint32_t> ask(const boost::asio::ip::tcp::endpoint& source,
                                     const boost::asio::ip::tcp::endpoint& destination);
    bool dump_listeners(int family, unsigned short port, std::vector<std::uint32_t>& uids);

    UniqueFd fd_;
    std::uint32_t sequence_ = 0;
};

// Reads /proc/net/tcp and /proc/net/tcp6: slower, for when netlink fails.
std::optional<std::uint32_t> owner_in_proc(const boost::asio::ip::tcp::endpoint& source,
                                           const boost::asio::ip::tcp::endpoint& destination);
ListenerUids listeners_in_proc(unsigned short port);

}  // namespace quorvane::linux_sockets
