/*
 * Holds a loopback port by listening on it, and moves a test program into its own network
 * namespace. For the move, enter_private_network runs twice: the first pass marks the environment
 * and replaces the process with unshare, which starts the same program again; the second finds the
 * mark and only brings the loopback up. Work done before the call is therefore done again by the
 * new program.
 */
#include "local_network.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quorvane::testing {

PortHolder::PortHolder(int port, int family) : fd_(::socket(family, SOCK_STREAM, 0)) {
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(port));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    }
    // A port already taken leaves bound_ false and does not throw, so callers have to ask bound().
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 4) == 0;
}

PortHolder::~PortHolder() {
    ::close(fd_);
}

namespace {

constexpr const char* inside_marker = "QUORVANE_PRIVATE_NETWORK";

// A new namespace's loopback starts down.
bool raise_loopback() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = false;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        // SIOCSIFFLAGS replaces the whole set of flags, so IFF_UP is added to those just read.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

}  // namespace

bool enter_private_network(char** argv, bool keep_accounts) {
    if (std::getenv(inside_marker)) return raise_loopback();
    const bool network_only = keep_accounts && ::geteuid() == 0;
    const char* flags = network_only ? "-n" : "-rn";
    // A trial run with a harmless command: once execvp succeeds there is no coming back, so a
    // refused namespace has to show here.
    if (std::system((std::string("unshare ") + flags + " true >/dev/null 2>&1").c_str()) != 0) {
        return false;
    }
    ::setenv(inside_marker, "1", 1);
    std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>(flags),
                            const_cast<char*>("--")};
    for (char** a = argv; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    ::execvp("unshare", args.data());
    ::unsetenv(inside_marker);
    return false;
}

}  // namespace quorvane::testing
