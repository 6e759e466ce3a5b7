#include "peer_user_linux.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "logging.hpp"
#include "peer_user.hpp"

namespace quorvane {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t max_warnings_remembered = 64;

// A socket of another process on this machine, in a state whose owner the
// kernel still reports: the peer's connect()ed end before and after it is
// shut down. TIME_WAIT, request and listening sockets report root or the
// listener's owner, not the peer's.
bool owner_known(unsigned state) {
    enum : unsigned {
        established = 1,
        fin_wait1 = 4,
        fin_wait2 = 5,
        close_wait = 8,
        last_ack = 9,
        closing = 11,
    };
    switch (state) {
        case established:
        case fin_wait1:
        case fin_wait2:
        case close_wait:
        case last_ack:
        case closing:
            return true;
        default:
            return false;
    }
}

// An IPv4 peer of a dual-stack socket shows as ::ffff:a.b.c.d; the kernel
// files it under IPv4.
tcp::endpoint unmapped(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
    }
    return endpoint;
}

void copy_address(const asio::ip::address& address, __be32 (&out)[4]) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    }
}

tcp::endpoint endpoint_of(unsigned family, const __be32 (&address)[4], __be16 port) {
    const auto host_port = ntohs(port);
    if (family == AF_INET) {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), address, bytes.size());
        return {asio::ip::address_v4(bytes), host_port};
    }
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), address, bytes.size());
    return unmapped({asio::ip::address_v6(bytes), host_port});
}

// How /proc/net/tcp{,6} writes an address: each 32-bit word of it in
// network order, printed as this machine's integer; the port as a number.
std::string proc_text(const tcp::endpoint& endpoint) {
    __be32 words[4] = {};
    copy_address(endpoint.address(), words);
    const int count = endpoint.address().is_v4() ? 1 : 4;
    std::string text;
    char piece[16];
    for (int i = 0; i < count; ++i) {
        std::snprintf(piece, sizeof piece, "%08X", static_cast<unsigned>(words[i]));
        text += piece;
    }
    std::snprintf(piece, sizeof piece, ":%04X", static_cast<unsigned>(endpoint.port()));
    return text + piece;
}

tcp::endpoint mapped(const tcp::endpoint& endpoint) {
    if (!endpoint.address().is_v4()) return endpoint;
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, endpoint.address().to_v4()),
            endpoint.port()};
}

// The uid of the line for this socket in one table; none when it is not
// there or not in a state that names its owner.
std::optional<std::uint32_t> owner_in_table(const char* path, const std::string& source,
                                            const std::string& destination) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        std::uint32_t uid = 0;
        if (!(fields >> slot >> local >> remote)) continue;
        if (local != source || remote != destination) continue;
        if (!(fields >> state >> queues >> timer >> retransmits >> uid)) return std::nullopt;
        if (!owner_known(static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16)))) {
            return std::nullopt;
        }
        return uid;
    }
    return std::nullopt;
}

std::string user_name(std::uint32_t uid) {
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name) {
        return found->pw_name;
    }
    return {};
}

// "user alice (uid 1001)", or "uid 1001" when the account has no name.
std::string describe_user(std::uint32_t uid) {
    const std::string name = user_name(uid);
    return name.empty() ? "uid " + std::to_string(uid)
                        : "user " + name + " (uid " + std::to_string(uid) + ")";
}

}  // namespace

namespace linux_sockets {

namespace {

int open_sock_diag() {
    return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

}  // namespace

SockDiag::SockDiag() : fd_(open_sock_diag()) {}

std::optional<std::uint32_t> SockDiag::owner(const tcp::endpoint& source_in,
                                             const tcp::endpoint& destination_in) {
    const tcp::endpoint source = unmapped(source_in);
    const tcp::endpoint destination = unmapped(destination_in);
    if (source.protocol() != destination.protocol()) return std::nullopt;
    // A socket that failed is opened again: if descriptors have run out
    // meanwhile, the /proc fallback decides.
    if (!fd_) fd_.reset(open_sock_diag());
    if (!fd_) return std::nullopt;
    return ask(source, destination);
}

std::optional<std::uint32_t> SockDiag::ask(const tcp::endpoint& source,
                                           const tcp::endpoint& destination) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No NLM_F_DUMP: the one socket with exactly these ends.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = ++sequence_;
    request.body.sdiag_family = source.address().is_v4() ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(source.port());
    request.body.id.idiag_dport = htons(destination.port());
    copy_address(source.address(), request.body.id.idiag_src);
    copy_address(destination.address(), request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        fd_.reset();
        return std::nullopt;
    }
    // The kernel answers while sending: the reply is there now, or never.
    // Anything left over from an earlier request is skipped by its number.
    alignas(nlmsghdr) std::array<char, 8192> reply;
    for (;;) {
        const ssize_t received = ::recv(fd_.get(), reply.data(), reply.size(), MSG_DONTWAIT);
        if (received < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
        nlmsghdr header;
        std::memcpy(&header, reply.data(), sizeof header);
        if (header.nlmsg_seq != sequence_) continue;
        // An error (ENOENT: no such socket, or no TCP diagnostics in this
        // kernel) or anything unexpected.
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) ||
            header.nlmsg_len > static_cast<std::size_t>(received)) {
            return std::nullopt;
        }
        inet_diag_msg found;
        std::memcpy(&found, reply.data() + NLMSG_HDRLEN, sizeof found);
        // When no connection has these ends the kernel may answer with a
        // listening socket on the source port: only the exact socket counts.
        if (!owner_known(found.idiag_state) ||
            endpoint_of(found.idiag_family, found.id.idiag_src, found.id.idiag_sport) != source ||
            endpoint_of(found.idiag_family, found.id.idiag_dst, found.id.idiag_dport) !=
                destination) {
            return std::nullopt;
        }
        return found.idiag_uid;
    }
}

std::optional<std::uint32_t> owner_in_proc(const tcp::endpoint& source_in,
                                           const tcp::endpoint& destination_in) {
    const tcp::endpoint source = unmapped(source_in);
    const tcp::endpoint destination = unmapped(destination_in);
    if (source.protocol() != destination.protocol()) return std::nullopt;
    if (source.address().is_v6()) {
        return owner_in_table("/proc/net/tcp6", proc_text(source), proc_text(destination));
    }
    // An IPv4 connection's socket is IPv4, or dual-stack IPv6 with mapped
    // addresses.
    if (auto uid = owner_in_table("/proc/net/tcp", proc_text(source), proc_text(destination))) {
        return uid;
    }
    return owner_in_table("/proc/net/tcp6", proc_text(mapped(source)),
                          proc_text(mapped(destination)));
}

}  // namespace linux_sockets

class PeerUserCheck::Lookup {
  public:
    linux_sockets::SockDiag sock_diag;
};

PeerUserCheck::PeerUserCheck(bool enabled)
    : lookup_(enabled ? std::make_unique<Lookup>() : nullptr),
      enabled_(enabled),
      own_uid_(::geteuid()) {
    if (enabled_) {
        own_name_ = user_name(own_uid_);
        if (own_name_.empty()) own_name_ = "uid " + std::to_string(own_uid_);
    }
}

PeerUserCheck::~PeerUserCheck() = default;
PeerUserCheck::PeerUserCheck(PeerUserCheck&&) noexcept = default;
PeerUserCheck& PeerUserCheck::operator=(PeerUserCheck&&) noexcept = default;

std::optional<std::uint32_t> PeerUserCheck::peer_owner(const tcp::endpoint& local,
                                                       const tcp::endpoint& remote) {
    if (!lookup_) lookup_ = std::make_unique<Lookup>();
    // The peer's socket: its source is our remote end, its destination ours.
    if (auto uid = lookup_->sock_diag.owner(remote, local)) return uid;
    return linux_sockets::owner_in_proc(remote, local);
}

std::optional<Refusal> PeerUserCheck::check(const tcp::socket& socket) {
    if (!enabled_) return std::nullopt;
    boost::system::error_code local_error, remote_error;
    const auto local = socket.local_endpoint(local_error);
    const auto remote = socket.remote_endpoint(remote_error);
    const auto owner = local_error || remote_error ? std::nullopt : peer_owner(local, remote);
    if (owner && (*owner == own_uid_ || *owner == 0)) return std::nullopt;
    // A peer on another machine has no socket here to look up; it reaches
    // the agent only when told to listen beyond loopback, where the Host
    // and Origin checks are the guard (and it is warned of at start). A
    // local account that connects through such an address is found above.
    if (!owner && !local_error && !remote_error && !unmapped(remote).address().is_loopback()) {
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
                own_name_ + ")");
        }
    } else if (warned_.size() < max_warnings_remembered && warned_.insert(*owner).second) {
        log_warning("Refused a connection from " + describe_user(*owner) +
                    ": the agent serves only its own user (" + own_name_ + ")");
    }
    return Refusal{http::status::forbidden,
                   "Forbidden: this agent serves only the user who started it.\n"};
}

void log_user_warnings(bool others_allowed) {
    if (::geteuid() == 0) {
        log_warning(
            "The agent runs as root: run it as the user who uses the board; root is not needed "
            "to reach it");
    }
    if (others_allowed) {
        log_warning(
            "Other accounts on this machine can use the board: --allow-other-users lets "
            "every local user connect, not only " +
            describe_user(::geteuid()));
    }
}

}  // namespace quorvane
