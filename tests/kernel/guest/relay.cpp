#include "relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace rig {

namespace {

using std::chrono::milliseconds;

int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    return -1;
}

bool copy(int from, int to) {
    char buffer[16384];
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

}  // namespace

int run_relay(const char* port_path, int tcp_port) {
    const int port = open(port_path, O_RDWR | O_CLOEXEC);
    if (port < 0) {
        std::perror(port_path);
        return 1;
    }
    char first[16384];
    for (;;) {
        // A virtio port reads as ended while no host client is connected,
        // and nothing tells when one comes: look again shortly.
        const ssize_t n = read(port, first, sizeof first);
        if (n < 0 && errno != EINTR && errno != EAGAIN) return 1;
        if (n <= 0) {
            std::this_thread::sleep_for(milliseconds(20));
            continue;
        }
        std::printf("relay: the host connected\n");
        std::fflush(stdout);
        // The host's client speaks first; the agent may still be starting.
        int tcp = -1;
        for (int tries = 0; tries < 500 && (tcp = connect_loopback(tcp_port)) < 0; tries++)
            std::this_thread::sleep_for(milliseconds(20));
        bool up = tcp >= 0 && write(tcp, first, static_cast<size_t>(n)) == n;
        while (up) {
            pollfd fds[] = {{port, POLLIN, 0}, {tcp, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return 1;
            if (fds[0].revents && !copy(port, tcp)) break;  // the host client left
            if (fds[1].revents && !copy(tcp, port)) up = false;
        }
        std::printf("relay: %s\n", tcp < 0 ? "the agent did not answer" : "connection ended");
        std::fflush(stdout);
        if (tcp >= 0) close(tcp);
        // The agent closed first: drop what the host still sends until it leaves.
        while (!up && read(port, first, sizeof first) > 0) {
        }
    }
}

}  // namespace rig
