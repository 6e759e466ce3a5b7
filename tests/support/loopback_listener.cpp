/*
 * Opens a listening TCP socket on a loopback address and a port the kernel picks, then reads that
 * port back for port() and origin(). Nothing accepts, so connections complete in the kernel's
 * backlog and get no reply. A failed socket, bind or listen throws from the constructor, so a
 * constructed object is listening.
 */
#include "loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

namespace quorvane::testing {

LoopbackListener::LoopbackListener(const char* address) {
    const bool v6 = std::strchr(address, ':') != nullptr;
    fd_.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) throw std::runtime_error("no socket");
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address, &in6->sin6_addr);
        size = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &in4->sin_addr);
        size = sizeof *in4;
    }
    // The port in storage is still 0, which lets bind choose a free one; getsockname then
    // overwrites storage with the real address, from which port_ is taken.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
        ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
        throw std::runtime_error(std::string("cannot listen on ") + address);
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

std::string LoopbackListener::origin(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(port_);
}

}  // namespace quorvane::testing
