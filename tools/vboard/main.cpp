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
#include <functional>
#include <iostream>
#include <list>
#include <string>
#include <vector>

#include "board.hpp"
#include "commands.hpp"
#include "ihex.hpp"
#include "serial_pty.hpp"

using namespace vboard;

namespace {

// The default path is joined to its neighbours at compile time, so the macro has to expand to a
// string literal.
const char* const USAGE =
    "usage: vboard [--firmware IMAGE.hex] [--bootloader BOOT.hex] [--link PATH] [--control "
    "SOCKET]\n"
    "  --firmware    application image to start with (default: empty flash)\n"
    "  --bootloader  serial bootloader image (default: " VBOARD_DEFAULT_BOOTLOADER
    ")\n"
    "  --link        keep a symlink at PATH pointing at the board's serial port\n"
    "  --control     also accept control commands on a Unix socket at SOCKET\n"
    "Control commands are read from stdin too; stdin closing quits unless --control is given.\n";

// An empty firmware, link or control means that the option was not given.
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
    // The length must stay below the array size because the copy below includes the terminating
    // null.
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error(path + ": path too long");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 8) != 0) {
        throw std::runtime_error(path + ": " + std::strerror(errno));
    }
    return fd;
}

// One line-based control client (stdin counts as one, answering on stdout).
struct Client {
    // An accepted socket has the same descriptor in both; the console uses 0 and 1.
    int in, out;
    // Input after the last newline, kept until the rest of its line arrives.
    std::string pending;
};

// Reads what is there; runs complete lines. Returns false at end of input.
bool serve(Client& c, Station& station) {
    char buffer[512];
    const ssize_t n = read(c.in, buffer, sizeof buffer);
    // EAGAIN and EINTR only mean that there is nothing to read now, so the client stays connected.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) c.pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    // One read may bring several commands or part of one: "leds\nsta" runs leds and leaves "sta"
    // in pending.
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

// Something the loop waits on: its descriptor (-1: nothing to wait for now)
// and what to do once it is ready.
struct Source {
    int fd;
    std::function<void()> on_ready;
};

// Waits for the first of `sources` to be ready, at most `timeout_ms` (-1:
// no limit), and runs the handlers of the ready ones in their order until
// one of them sets `stop`. Returns false when the wait itself failed.
bool dispatch(const std::vector<Source>& sources, int timeout_ms, const bool& stop) {
    std::vector<pollfd> fds;
    fds.reserve(sources.size());
    for (const Source& source : sources) fds.push_back({source.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) return errno == EINTR;
    for (size_t i = 0; i < sources.size() && !stop; i++) {
        if (fds[i].revents) sources[i].on_ready();
    }
    return true;
}

// Runs the core up to wall time.
class WallClock {
  public:
    explicit WallClock(Board& board) : board_(board), target_(board.cycle()) {}

    // Returns why the core halted, or nothing.
    std::string catch_up() {
        const auto now = Clock::now();
        // A slow host (a sanitizer build) runs behind wall time rather than
        // in bursts that would starve the serial port and the control channel.
        const auto elapsed = std::min<Clock::duration>(now - last_, std::chrono::milliseconds(20));
        last_ = now;
        const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
        // The target is absolute, so a sleeping core that ran past it is
        // held back until wall time catches up; it never lies ahead of the
        // core by more than one step (the core restarts at 0 on reset).
        target_ = std::min(target_, board_.cycle()) +
                  static_cast<uint64_t>(usec) * (Board::FREQUENCY / 1000000);
        return board_.run_until(target_);
    }

  private:
    using Clock = std::chrono::steady_clock;
    Board& board_;
    Clock::time_point last_ = Clock::now();
    uint64_t target_;
};

// Finds where the bootloader starts, which becomes the reset address. The chunks may be in any
// order.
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
        Client console{0, 1, {}};
        bool console_open = true;
        // Stable addresses: a client's handler refers to it.
        std::list<Client> clients;
        station.plug();

        WallClock clock(board);
        bool stop = false;
        while (!station.quit && !stop) {
            std::vector<Source> sources = {
                {signals, [&] { stop = true; }},
                {port.watch_fd(),
                 [&] {
                     if (port.take_opens() > 0) station.reset("by port open");
                 }},
                {port.data_fd(),
                 [&] {
                     uint8_t data[256];
                     const size_t n = port.read(data, sizeof data);
                     board.serial_input(data, n);
                 }},
                {console_open ? console.in : -1,
                 [&] {
                     console_open = serve(console, station);
                     if (!console_open && listener < 0) stop = true;
                 }},
            };
            for (Client& c : clients) {
                sources.push_back({c.in, [&c, &station] {
                                       if (!serve(c, station)) {
                                           close(c.in);
                                           c.in = -1;
                                       }
                                   }});
            }
            sources.push_back({listener, [&] {
                                   const int fd = accept4(listener, nullptr, nullptr,
                                                          SOCK_CLOEXEC | SOCK_NONBLOCK);
                                   if (fd >= 0) clients.push_back({fd, fd, {}});
                               }});
            // While the core runs, come back every millisecond to keep it on wall time.
            if (!dispatch(sources, board.powered() ? 1 : -1, stop)) break;
            std::erase_if(clients, [](const Client& c) { return c.in < 0; });
            if (stop) break;

            const std::string halt = clock.catch_up();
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
