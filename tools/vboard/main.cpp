// vboard: a virtual tm1638 board. A simulated ATmega328P runs a firmware image
// behind a pseudo-terminal, with a serial bootloader, reset on port open and a
// TM1638 module, and takes control commands on stdin and an optional socket.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "board.hpp"
#include "commands.hpp"
#include "ihex.hpp"
#include "serial_pty.hpp"

using namespace vboard;

namespace {

const char* const USAGE =
    "usage: vboard [--firmware IMAGE.hex] [--bootloader BOOT.hex] [--link PATH] [--control "
    "SOCKET]\n"
    "  --firmware    application image to start with (default: empty flash)\n"
    "  --bootloader  serial bootloader image (default: " VBOARD_DEFAULT_BOOTLOADER
    ")\n"
    "  --link        keep a symlink at PATH pointing at the board's serial port\n"
    "  --control     also accept control commands on a Unix socket at SOCKET\n"
    "Control commands are read from stdin too; stdin closing quits unless --control is given.\n";

struct Options {
    std::string firmware, bootloader = VBOARD_DEFAULT_BOOTLOADER, link, control;
};

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i], value;
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            std::fputs(COMMANDS_TEXT, stdout);
            std::exit(0);
        }
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return false;
        }
        if (arg == "--firmware")
            o.firmware = value;
        else if (arg == "--bootloader")
            o.bootloader = value;
        else if (arg == "--link")
            o.link = value;
        else if (arg == "--control")
            o.control = value;
        else
            return false;
    }
    return true;
}

int listen_unix(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error(path + ": path too long");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 8) != 0) {
        throw std::runtime_error(path + ": " + std::strerror(errno));
    }
    return fd;
}

// One line-based control client (stdin counts as one, answering on stdout).
struct Client {
    int in, out;
    std::string pending;
};

// Reads what is there; runs complete lines. Returns false at end of input.
bool serve(Client& c, Station& station) {
    char buffer[512];
    const ssize_t n = read(c.in, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) c.pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = c.pending.find('\n')) != std::string::npos) {
        std::string line = c.pending.substr(0, end);
        c.pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string reply = run_command(station, line) + "\n";
        if (write(c.out, reply.data(), reply.size()) < 0) return false;
    }
    if (c.pending.size() > 4096) c.pending.clear();  // no line is that long
    return true;
}

uint32_t lowest_address(const std::vector<HexChunk>& chunks) {
    uint32_t low = Board::FLASH_SIZE;
    for (const HexChunk& c : chunks) low = std::min(low, c.address);
    return low;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse_options(argc, argv, opt)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    const int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);

    try {
        const std::vector<HexChunk> boot = read_ihex(opt.bootloader, Board::FLASH_SIZE);
        const std::vector<HexChunk> app = opt.firmware.empty()
                                              ? std::vector<HexChunk>{}
                                              : read_ihex(opt.firmware, Board::FLASH_SIZE);
        if (boot.empty()) throw std::runtime_error(opt.bootloader + ": no data");
        Board board(boot, lowest_address(boot), app);
        SerialPty port(opt.link);
        Station station{board, port, [](const std::string& e) {
                            std::printf("event %s\n", e.c_str());
                            std::fflush(stdout);
                        }};
        board.on_serial_output = [&port](uint8_t b) { port.write(b); };
        const int listener = opt.control.empty() ? -1 : listen_unix(opt.control);
        std::vector<Client> clients;
        bool stdin_open = true;
        station.plug();

        using Clock = std::chrono::steady_clock;
        auto last = Clock::now();
        uint64_t target = board.cycle();
        while (!station.quit) {
            std::vector<pollfd> fds;
            fds.push_back({signals, POLLIN, 0});
            fds.push_back({stdin_open ? 0 : -1, POLLIN, 0});
            fds.push_back({listener, POLLIN, 0});
            fds.push_back({port.watch_fd(), POLLIN, 0});
            fds.push_back({port.data_fd(), POLLIN, 0});
            for (const Client& c : clients) fds.push_back({c.in, POLLIN, 0});
            // While the core runs, come back every millisecond to keep it on wall time.
            const bool running = board.powered();
            if (poll(fds.data(), fds.size(), running ? 1 : -1) < 0 && errno != EINTR) break;

            if (fds[0].revents) break;
            if (fds[3].revents && port.take_opens() > 0) station.reset("by port open");
            if (fds[4].revents) {
                uint8_t data[256];
                const size_t n = port.read(data, sizeof data);
                board.serial_input(data, n);
            }
            if (fds[1].revents) {
                Client console{0, 1, {}};
                static std::string console_pending;
                console.pending.swap(console_pending);
                stdin_open = serve(console, station);
                console_pending.swap(console.pending);
                if (!stdin_open && listener < 0) break;
            }
            for (size_t i = 0; i < clients.size(); i++) {
                if (fds[5 + i].revents && !serve(clients[i], station)) {
                    close(clients[i].in);
                    clients[i].in = -1;
                }
            }
            std::erase_if(clients, [](const Client& c) { return c.in < 0; });
            if (fds[2].revents) {
                const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) clients.push_back({fd, fd, {}});
            }

            const auto now = Clock::now();
            // A slow host (a sanitizer build) runs behind wall time rather than
            // in bursts that would starve the serial port and the control channel.
            const auto elapsed =
                std::min<Clock::duration>(now - last, std::chrono::milliseconds(20));
            last = now;
            const auto usec =
                std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
            // The target is absolute, so a sleeping core that ran past it is
            // held back until wall time catches up; it never lies ahead of the
            // core by more than one step (the core restarts at 0 on reset).
            target = std::min(target, board.cycle()) +
                     static_cast<uint64_t>(usec) * (Board::FREQUENCY / 1000000);
            const std::string halt = board.run_until(target);
            if (!halt.empty()) station.event("halted " + halt);
        }
        for (Client& c : clients) close(c.in);
        if (listener >= 0) {
            close(listener);
            unlink(opt.control.c_str());
        }
        station.unplug();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return 1;
    }
    return 0;
}
