#pragma once

// Who owns a TCP socket of this machine: the account behind the other end of
// a loopback connection, or behind a program listening on a port. Loopback
// is reachable by every account and every web page, so what answers there
// is trusted only for whose it is, never for what it says.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// An account of this machine, as the system names it.
struct Account {
    std::string id;    // Linux: the uid in decimal; Windows: the SID ("S-1-5-21-...")
    std::string name;  // "alice", "PC\alice"; empty when the system has none
    bool operator==(const Account& other) const { return id == other.id; }
};

// The account this program runs as.
Account current_account();
// The machine's own services: root, or Windows' SYSTEM.
bool is_system_account(const Account& account);
// "user alice (uid 1001)", or "uid 1001" when the account has no name;
// "user PC\alice", or "SID S-1-5-..." on Windows.
std::string describe_account(const Account& account);

// Not thread-safe: each thread that looks up keeps its own.
class SocketOwners {
  public:
    SocketOwners();
    ~SocketOwners();
    SocketOwners(SocketOwners&&) noexcept;
    SocketOwners& operator=(SocketOwners&&) noexcept;

    // The owner of the connected socket whose own ends are `source` (its
    // local endpoint) and `destination` (its remote one); none when it is
    // not found or its owner cannot be told.
    std::optional<Account> connection_owner(const boost::asio::ip::tcp::endpoint& source,
                                            const boost::asio::ip::tcp::endpoint& destination);

    // Every socket listening on `port` that a connection to a loopback
    // address could reach (bound to a loopback or to any address, IPv4 or
    // IPv6), each with its owner (none when that cannot be told). Empty when
    // nothing listens there, or when the system could not be asked (then
    // `ok` is false).
    struct Listeners {
        bool ok = false;
        std::vector<std::optional<Account>> owners;
    };
    Listeners listeners(unsigned short port);

  private:
    class System;
    std::unique_ptr<System> system_;
};

}  // namespace quorvane
