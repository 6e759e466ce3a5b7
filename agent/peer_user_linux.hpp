#pragma once

// The two ways Linux tells who owns a TCP socket, each on its own so that a
// test can try both. `source` and `destination` are the socket's own ends
// (its local and its remote endpoint). None when it is not found, or found
// in a state whose owner the system no longer reports (TIME_WAIT shows
// root).

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

namespace quorvane::linux_sockets {

// Asks the kernel's socket diagnostics for exactly this socket.
std::optional<std::uint32_t> owner_by_sock_diag(const boost::asio::ip::tcp::endpoint& source,
                                                const boost::asio::ip::tcp::endpoint& destination);

// Reads /proc/net/tcp and /proc/net/tcp6: slower, for when netlink fails.
std::optional<std::uint32_t> owner_in_proc(const boost::asio::ip::tcp::endpoint& source,
                                           const boost::asio::ip::tcp::endpoint& destination);

}  // namespace quorvane::linux_sockets
