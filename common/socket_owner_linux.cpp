#include "socket_owner_linux.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "socket_addresses.hpp"
#include "socket_owner.hpp"

namespace quorvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

enum : unsigned {
    established = 1,
    fin_wait1 = 4,
    fin_wait2 = 5,
    close_wait = 8,
    last_ack = 9,
    listening = 10,
    closing = 11,
};

// A socket of another process on this machine, in a state whose owner the
// kernel still reports: the peer's connect()ed end before and after it is
// shut down. TIME_WAIT, request and listening sockets report root or the
// listener's owner, not the peer's.
bool owner_known(unsigned state) {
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

using socket_addresses::reachable_from_loopback;
using socket_addresses::unmapped;

void copy_address(const asio::ip::address& address, __be32 (&out)[4]) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    }
}

asio::ip::address address_of(unsigned family, const __be32 (&address)[4]) {
    if (family == AF_INET) {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), address, bytes.size());
        return asio::ip::address_v4(bytes);
    }
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), address, bytes.size());
    return asio::ip::address_v6(bytes);
}

tcp::endpoint endpoint_of(unsigned family, const __be32 (&address)[4], __be16 port) {
    return unmapped({address_of(family, address), ntohs(port)});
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

// The address of a /proc/net/tcp{,6} field (the inverse of proc_text).
std::optional<tcp::endpoint> proc_endpoint(const std::string& text) {
    const auto colon = text.find(':');
    if (colon != 8 && colon != 32) return std::nullopt;
    __be32 words[4] = {};
    for (std::size_t i = 0; i * 8 < colon; ++i) {
        words[i] = static_cast<__be32>(std::strtoul(text.substr(i * 8, 8).c_str(), nullptr, 16));
    }
    const auto port =
        static_cast<unsigned short>(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
    return tcp::endpoint(address_of(colon == 8 ? AF_INET : AF_INET6, words), port);
}

tcp::endpoint mapped(const tcp::endpoint& endpoint) {
    if (!endpoint.address().is_v4()) return endpoint;
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, endpoint.address().to_v4()),
            endpoint.port()};
}

struct ProcLine {
    std::string local, remote;
    unsigned state = 0;
    std::uint32_t uid = 0;
};

// Calls `take` with each socket of a table, until it returns true.
template <typename Take>
bool read_table(const char* path, Take take) {
    std::ifstream table(path);
    if (!table) return false;
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        ProcLine entry;
        std::string slot, state, queues, timer, retransmits;
        if (!(fields >> slot >> entry.local >> entry.remote >> state >> queues >> timer >>
              retransmits >> entry.uid)) {
            continue;
        }
        entry.state = static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16));
        if (take(entry)) break;
    }
    return true;
}

// The uid of the line for this socket in one table; none when it is not
// there or not in a state that names its owner.
std::optional<std::uint32_t> owner_in_table(const char* path, const std::string& source,
                                            const std::string& destination) {
    std::optional<std::uint32_t> found;
    read_table(path, [&](const ProcLine& line) {
        if (line.local != source || line.remote != destination) return false;
        if (owner_known(line.state)) found = line.uid;
        return true;
    });
    return found;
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

Account account_of(std::uint32_t uid) {
    return {std::to_string(uid), user_name(uid)};
}

int open_sock_diag() {
    return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

}  // namespace

namespace linux_sockets {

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

ListenerUids SockDiag::listeners(unsigned short port) {
    if (!fd_) fd_.reset(open_sock_diag());
    ListenerUids found;
    if (!fd_) return found;
    found.ok =
        dump_listeners(AF_INET, port, found.uids) && dump_listeners(AF_INET6, port, found.uids);
    if (!found.ok) found.uids.clear();
    return found;
}

// A dump of the listening sockets of one family on one port: the kernel
// filters a dump by the source port it is given.
bool SockDiag::dump_listeners(int family, unsigned short port, std::vector<std::uint32_t>& uids) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence_;
    request.body.sdiag_family = static_cast<__u8>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1u << listening;
    request.body.id.idiag_sport = htons(port);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        fd_.reset();
        return false;
    }
    alignas(nlmsghdr) std::array<char, 16384> reply;
    for (;;) {
        // A dump goes on as it is read; each part is there when asked for,
        // the wait only guards against a kernel that never ends it.
        pollfd ready{fd_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 1000) != 1) {
            fd_.reset();
            return false;
        }
        const ssize_t received = ::recv(fd_.get(), reply.data(), reply.size(), 0);
        if (received <= 0) {
            fd_.reset();
            return false;
        }
        auto length = static_cast<unsigned>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != sequence_) continue;
            if (header->nlmsg_type == NLMSG_DONE) return true;
            if (header->nlmsg_type == NLMSG_ERROR) return false;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            inet_diag_msg found;
            std::memcpy(&found, NLMSG_DATA(header), sizeof found);
            if (found.idiag_state != listening || ntohs(found.id.idiag_sport) != port) continue;
            if (reachable_from_loopback(address_of(found.idiag_family, found.id.idiag_src))) {
                uids.push_back(found.idiag_uid);
            }
        }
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

ListenerUids listeners_in_proc(unsigned short port) {
    ListenerUids found{true, {}};
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        found.ok = read_table(path,
                              [&](const ProcLine& line) {
                                  if (line.state != listening) return false;
                                  const auto local = proc_endpoint(line.local);
                                  if (local && local->port() == port &&
                                      reachable_from_loopback(local->address())) {
                                      found.uids.push_back(line.uid);
                                  }
                                  return false;
                              }) &&
                   found.ok;
    }
    if (!found.ok) found.uids.clear();
    return found;
}

}  // namespace linux_sockets

Account current_account() {
    return account_of(::geteuid());
}

bool is_system_account(const Account& account) {
    return account.id == "0";
}

std::string describe_account(const Account& account) {
    return account.name.empty() ? "uid " + account.id
                                : "user " + account.name + " (uid " + account.id + ")";
}

class SocketOwners::System {
  public:
    linux_sockets::SockDiag sock_diag;
};

SocketOwners::SocketOwners() : system_(std::make_unique<System>()) {}
SocketOwners::~SocketOwners() = default;
SocketOwners::SocketOwners(SocketOwners&&) noexcept = default;
SocketOwners& SocketOwners::operator=(SocketOwners&&) noexcept = default;

std::optional<Account> SocketOwners::connection_owner(const tcp::endpoint& source,
                                                      const tcp::endpoint& destination) {
    if (!system_) system_ = std::make_unique<System>();
    auto uid = system_->sock_diag.owner(source, destination);
    if (!uid) uid = linux_sockets::owner_in_proc(source, destination);
    if (!uid) return std::nullopt;
    return account_of(*uid);
}

SocketOwners::Listeners SocketOwners::listeners(unsigned short port) {
    if (!system_) system_ = std::make_unique<System>();
    auto found = system_->sock_diag.listeners(port);
    if (!found.ok) found = linux_sockets::listeners_in_proc(port);
    Listeners out{found.ok, {}};
    for (const std::uint32_t uid : found.uids) out.owners.emplace_back(account_of(uid));
    return out;
}

}  // namespace quorvane
