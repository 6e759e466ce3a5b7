// rig_guest: the real-kernel rig's helpers inside the emulated machine.
//
//   rig_guest acm DATA_PORT RESET_PORT CONTROL_FIFO
//     A CDC-ACM board on the guest kernel's USB/IP host controller. Its data
//     goes to DATA_PORT (a virtio port leading to the virtual board), a DTR
//     rise writes "reset" to RESET_PORT (leading to the board's control
//     socket). CONTROL_FIFO takes "unplug", "plug", "replug MS" and "reset on|off"
//     (whether a DTR rise resets the board) lines.
//   rig_guest relay PORT TCP_PORT
//     Joins each connection made to the virtio port PORT from the host to a
//     fresh TCP connection to 127.0.0.1:TCP_PORT, so the agent inside sees a
//     loopback client.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "relay.hpp"
#include "usbip_acm.hpp"

namespace {

constexpr const char* VHCI = "/sys/devices/platform/vhci_hcd.0/";
constexpr int VHCI_PORT = 0;
constexpr int SPEED_FULL = 2;

void say(const std::string& text) {
    std::printf("rig_guest: %s\n", text.c_str());
    std::fflush(stdout);
}

bool write_sysfs(const std::string& file, const std::string& text) {
    const int fd = open((std::string(VHCI) + file).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

void write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

class AcmBoard {
  public:
    AcmBoard(int data, int reset) : data_(data), reset_(reset) {}

    bool dtr_reset = true;  // off stands for a board without the reset capacitor

    int socket() const { return sock_; }
    bool attached() const { return sock_ >= 0; }

    // The kernel holds its own reference to the socket it is given, so ours
    // is the only end left here.
    bool plug() {
        if (attached()) return true;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
        const std::string line = std::to_string(VHCI_PORT) + " " + std::to_string(sv[1]) + " " +
                                 std::to_string((1 << 16) | 2) + " " + std::to_string(SPEED_FULL);
        // A port just detached is free again only once the kernel has torn it down.
        bool ok = false;
        for (int tries = 0; tries < 300 && !(ok = write_sysfs("attach", line)); tries++) {
            if (errno != EBUSY) break;
            usleep(10000);
        }
        close(sv[1]);
        if (!ok) {
            say(std::string("attach failed: ") + std::strerror(errno));
            close(sv[0]);
            return false;
        }
        sock_ = sv[0];
        device_ = std::make_unique<rig::UsbipAcm>(
            rig::AcmIdentity{},
            rig::UsbipAcm::Hooks{[this](const uint8_t* d, size_t n) { write_all(sock_, d, n); },
                                 [this](const uint8_t* d, size_t n) { write_all(data_, d, n); },
                                 [this] {
                                     if (!dtr_reset) return;
                                     static const char reset_line[] = "reset\n";
                                     write_all(reset_, reinterpret_cast<const uint8_t*>(reset_line),
                                               sizeof reset_line - 1);
                                 }});
        say("plugged");
        return true;
    }

    void unplug() {
        if (!attached()) return;
        if (!write_sysfs("detach", std::to_string(VHCI_PORT)))
            say(std::string("detach failed: ") + std::strerror(errno));
        drop();
        say("unplugged");
    }

    // Reads from the kernel; a closed connection leaves the board unplugged.
    void from_kernel() {
        uint8_t buffer[16384];
        const ssize_t n = read(sock_, buffer, sizeof buffer);
        if (n > 0 && device_->from_kernel(buffer, static_cast<size_t>(n))) return;
        if (n < 0 && errno == EINTR) return;
        say(n > 0 ? "unparsable command from the kernel" : "the kernel closed the connection");
        drop();
    }

    void from_board(const uint8_t* data, size_t size) {
        if (device_) device_->from_board(data, size);
    }

  private:
    void drop() {
        if (sock_ >= 0) close(sock_);
        sock_ = -1;
        device_.reset();
    }

    int data_, reset_;
    int sock_ = -1;
    std::unique_ptr<rig::UsbipAcm> device_;
};

int run_acm(const char* data_path, const char* reset_path, const char* fifo_path) {
    const int data = open(data_path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    const int reset = open(reset_path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    // Opened for writing too, so that a writer closing it is no end of input.
    const int fifo = open(fifo_path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (data < 0 || reset < 0 || fifo < 0) {
        say(std::string("cannot open the ports or the control fifo: ") + std::strerror(errno));
        return 1;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const int signals = signalfd(-1, &stop, SFD_CLOEXEC);
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);

    AcmBoard board(data, reset);
    if (!board.plug()) return 1;
    std::string commands;
    for (;;) {
        pollfd fds[] = {{signals, POLLIN, 0}, {board.socket(), POLLIN, 0}, {data, POLLIN, 0},
                        {reset, POLLIN, 0},   {fifo, POLLIN, 0},           {timer, POLLIN, 0}};
        if (poll(fds, 6, -1) < 0 && errno != EINTR) return 1;
        if (fds[0].revents) break;
        if (fds[1].revents) board.from_kernel();
        uint8_t buffer[4096];
        if (fds[2].revents) {
            const ssize_t n = read(data, buffer, sizeof buffer);
            if (n > 0) board.from_board(buffer, static_cast<size_t>(n));
        }
        if (fds[3].revents) (void)!read(reset, buffer, sizeof buffer);  // the board's "ok"
        if (fds[5].revents) {
            uint64_t expirations;
            (void)!read(timer, &expirations, sizeof expirations);
            board.plug();
        }
        if (fds[4].revents) {
            const ssize_t n = read(fifo, buffer, sizeof buffer);
            if (n > 0) commands.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
            size_t end;
            while ((end = commands.find('\n')) != std::string::npos) {
                const std::string line = commands.substr(0, end);
                commands.erase(0, end + 1);
                int ms = 0;
                if (line == "unplug") {
                    board.unplug();
                } else if (line == "plug") {
                    board.plug();
                } else if (line == "reset on" || line == "reset off") {
                    board.dtr_reset = line == "reset on";
                } else if (std::sscanf(line.c_str(), "replug %d", &ms) == 1 && ms > 0) {
                    board.unplug();
                    itimerspec at{};
                    at.it_value.tv_sec = ms / 1000;
                    at.it_value.tv_nsec = (ms % 1000) * 1000000L;
                    timerfd_settime(timer, 0, &at, nullptr);
                } else {
                    say("unknown command: " + line);
                }
            }
        }
    }
    board.unplug();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "acm" && argc == 5) return run_acm(argv[2], argv[3], argv[4]);
    if (mode == "relay" && argc == 4) return rig::run_relay(argv[2], std::atoi(argv[3]));
    std::fputs(
        "usage: rig_guest acm DATA_PORT RESET_PORT CONTROL_FIFO\n"
        "       rig_guest relay PORT TCP_PORT\n",
        stderr);
    return 2;
}
