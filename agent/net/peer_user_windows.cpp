#include "peer_user.hpp"

namespace quorvane {

// Windows keeps no owner with a socket that could be asked for cheaply:
// every local peer passes, and only listening on loopback and the Host and
// Origin checks stand. On a machine shared by several accounts each one's
// agent is reachable by the others.

class PeerUserCheck::Lookup {};

PeerUserCheck::PeerUserCheck(bool enabled) : enabled_(enabled) {}
PeerUserCheck::~PeerUserCheck() = default;
PeerUserCheck::PeerUserCheck(PeerUserCheck&&) noexcept = default;
PeerUserCheck& PeerUserCheck::operator=(PeerUserCheck&&) noexcept = default;

std::optional<Refusal> PeerUserCheck::check(const boost::asio::ip::tcp::socket&) {
    return std::nullopt;
}

std::optional<std::uint32_t> PeerUserCheck::peer_owner(const boost::asio::ip::tcp::endpoint&,
                                                       const boost::asio::ip::tcp::endpoint&) {
    return std::nullopt;
}

// Nothing to say: there is no check to turn off, and no root.
void log_user_warnings(bool) {}

}  // namespace quorvane
