#pragma once

// Address rules both systems' socket-owner lookups share.

#include <boost/asio/ip/tcp.hpp>

namespace quorvane::socket_addresses {

// An IPv4 peer of a dual-stack socket shows as ::ffff:a.b.c.d; the systems
// file it under IPv4.
inline boost::asio::ip::tcp::endpoint unmapped(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()),
                endpoint.port()};
    }
    return endpoint;
}

// A listener bound here takes connections made to a loopback address.
inline bool reachable_from_loopback(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return reachable_from_loopback(
            boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
    }
    return address.is_loopback() || address.is_unspecified();
}

}  // namespace quorvane::socket_addresses
