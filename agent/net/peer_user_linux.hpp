#pragma once

// The two ways Linux tells who owns a TCP socket, each on its own so that a
// test can try both. `source` and `destination` are the socket's own ends
// (its local and its remote endpoint). None when it is not found, or found
// in a state whose owner the system no longer reports (TIME_WAIT shows
// root).

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

#include "unique_fd.hpp"

namespace quorvane::linux_sockets {

// The kernel's socket diagnostics, asked for exactly one socket at a time.
// Its netlink socket is opened once and kept: a lookup then needs no new
// descriptor, and still works when a flood has taken all the others.
class SockDiag {
  public:
    SockDiag();

    std::optional<std::uint32_t> owner(const boost::asio::ip::tcp::endpoint& source,
                                       const boost::asio::ip::tcp::endpoint& destination);

  private:
    std::optional<std::uint32_t> ask(const boost::asio::ip::tcp::endpoint& source,
                                     const boost::asio::ip::tcp::endpoint& destination);

    UniqueFd fd_;
    std::uint32_t sequence_ = 0;
};

// Reads /proc/net/tcp and /proc/net/tcp6: slower, for when netlink fails.
std::optional<std::uint32_t> owner_in_proc(const boost::asio::ip::tcp::endpoint& source,
                                           const boost::asio::ip::tcp::endpoint& destination);

}  // namespace quorvane::linux_sockets
