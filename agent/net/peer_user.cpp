#include "peer_user.hpp"

#include "logging.hpp"

namespace quorvane {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t MAX_WARNINGS_REMEMBERED = 64;

bool is_loopback(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    }
    return address.is_loopback();
}

std::string own_name(const Account& account) {
    return account.name.empty() ? account.id : account.name;
}

}  // namespace

PeerUserCheck::PeerUserCheck(bool enabled) : enabled_(enabled), own_(current_account()) {}

bool PeerUserCheck::trusted(const Account& account) const {
    return account == own_ || is_system_account(account);
}

std::optional<Account> PeerUserCheck::peer_owner(const tcp::endpoint& local,
                                                 const tcp::endpoint& remote) {
    // The peer's socket: its source is our remote end, its destination ours.
    return owners_.connection_owner(remote, local);
}

std::optional<Refusal> PeerUserCheck::check(const tcp::socket& socket) {
    if (!enabled_) return std::nullopt;
    boost::system::error_code local_error, remote_error;
    const auto local = socket.local_endpoint(local_error);
    const auto remote = socket.remote_endpoint(remote_error);
    const auto owner = local_error || remote_error ? std::nullopt : peer_owner(local, remote);
    if (owner && trusted(*owner)) return std::nullopt;
    // A peer on another machine has no socket here to look up; it reaches
    // the agent only when told to listen beyond loopback, where the Host
    // and Origin checks are the guard (and it is warned of at start). A
    // local account that connects through such an address is found above.
    if (!owner && !local_error && !remote_error && !is_loopback(remote.address())) {
        return std::nullopt;
    }

    if (!owner) {
        // Most often a peer that closed before its answer; it is not told
        // why, but a system where lookups never work should show up in the log.
        if (!warned_unknown_) {
            warned_unknown_ = true;
            log_warning(
                "Refused a connection whose user could not be found: the agent serves only its "
                "own user (" +
                own_name(own_) + ")");
        }
    } else if (warned_.size() < MAX_WARNINGS_REMEMBERED && warned_.insert(owner->id).second) {
        log_warning("Refused a connection from " + describe_account(*owner) +
                    ": the agent serves only its own user (" + own_name(own_) + ")");
    }
    return Refusal{http::status::forbidden,
                   "Forbidden: this agent serves only the user who started it.\n",
                   std::chrono::milliseconds{0},
                   PageRefusal{CloseCode::other_account, std::string(OTHER_ACCOUNT_REASON)}};
}

PageServer PeerUserCheck::page_server(unsigned short port) {
    if (!enabled_) return {true, {}};
    const auto found = owners_.listeners(port);
    const std::string where = "port " + std::to_string(port);
    if (!found.ok) return {false, "who serves " + where + " could not be found"};
    if (found.owners.empty()) return {false, "nothing of this machine listens on " + where};
    for (const auto& owner : found.owners) {
        if (!owner)
            return {false,
                    "the program on " + where + " belongs to an account that could not be found",
                    true};
        if (!trusted(*owner)) {
            return {false,
                    "it is served by another account of this machine (" + describe_account(*owner) +
                        ")",
                    true};
        }
    }
    return {true, {}};
}

void log_user_warnings(bool others_allowed) {
    const Account self = current_account();
    if (is_system_account(self)) {
        log_warning("The agent runs as " + own_name(self) +
                    ": run it as the user who uses the board; " + own_name(self) +
                    " is not needed to reach it");
    }
    if (others_allowed) {
        log_warning(
            "Other accounts on this machine can use the board: --allow-other-users (or "
            "QUORVANE_ALLOW_OTHER_USERS=1) lets "
            "every local user connect, not only " +
            describe_account(self));
    }
}

}  // namespace quorvane
