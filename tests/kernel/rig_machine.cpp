/*
 * Boots an emulated machine in QEMU with two virtual boards behind its serial adapters, then
 * drives it from the host. The constructor starts the boards, writes the guest's start script,
 * launches QEMU and waits for the guest to say "ready"; only then can the other methods be used.
 * Shell commands go out over one socket as numbered lines, with their output read back from files
 * in the shared run directory, while a second socket carries QEMU's own control commands. QEMU's
 * error output is parsed as it arrives, so that a DTR rise on the FTDI adapter becomes a reset
 * sent to its board.
 */
#include "rig_machine.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "processes.hpp"
#include "wait.hpp"
#include "ws_client.hpp"

namespace quorvane::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Used both at boot and when the adapter is plugged back in, so the guest sees the same device
// each time; the metadata case in rig_test.cpp expects this exact text.
const char* const FTDI_SERIAL = "RIGFTDI01";

// Retries every 20 ms because the server may not have created or begun listening on its socket
// yet. Each attempt uses a fresh socket. A path that exactly fills sun_path is refused too, as the
// terminating NUL needs a byte.
UniqueFd connect_unix(const fs::path& path, std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    const std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) throw std::runtime_error(text + ": path too long");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (Clock::now() > deadline) {
            throw std::runtime_error("cannot connect to " + text + ": " + std::strerror(errno));
        }
        std::this_thread::sleep_for(20ms);
    }
}

// The next line from `fd`, or none once the deadline has passed or it ended.
std::optional<std::string> read_line(int fd, std::string& pending, Clock::time_point deadline) {
    // Bytes read past the newline stay in `pending`, so a descriptor must be given the same buffer
    // on each call. A line already buffered is returned even after the deadline. A poll that times
    // out or is interrupted goes round again, and the check of the time left ends the loop.
    for (;;) {
        if (const std::size_t end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, const std::string& text) {
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("write to the rig failed: " + std::string(std::strerror(errno)));
    }
}

// Keeps the last `size` bytes; the "..." that marks a cut comes on top of that size.
std::string tail(const std::string& text, std::size_t size) {
    return text.size() <= size ? text : "..." + text.substr(text.size() - size);
}

// The id, chardev, bus and port here must agree with the device_add in plug(), and the id with the
// device_del in unplug().
std::string ftdi_device() {
    return std::string("usb-serial,id=ftdi,chardev=ftdi,bus=xhci.0,port=1,always-plugged=on,") +
           "serial=" + FTDI_SERIAL;
}

}  // namespace

// A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
// escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

RigMachine::RigMachine(const Paths& paths) {
    for (const fs::path& p : {paths.rig_dir / "vmlinuz", paths.rig_dir / "initrd.gz",
                              paths.rig_dir / "udev/bin/udevadm", paths.guest_sh}) {
        if (!fs::exists(p)) {
            throw std::runtime_error(p.string() +
                                     " is missing: run scripts/setup_rig.sh (make test does)");
        }
    }
    // The boards come before QEMU, whose command line opens their .pty links and connects to
    // acm.ctl. Slots 0 and 1 must match index(), and the names "ftdi" and "acm" become the file
    // names used below.
    start_board(boards_[0], "ftdi", paths);
    start_board(boards_[1], "acm", paths);
    {
        std::ofstream start(run_ / "start");
        start << "export RIG_UDEV=" << shell_quoted((paths.rig_dir / "udev").string())
              << " RIG_GUEST=" << shell_quoted(paths.rig_guest.string())
              << " PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8\n"
              << "exec /bin/sh " << shell_quoted(paths.guest_sh.string())
              << " >/dev/console 2>&1\n";
    }
    ws_port_ = free_port();
    const std::string run = run_.path().string();
    // Software emulation only: a KVM guest hangs on this kind of machine.
    const std::pair<const char*, std::string> settings[] = {
        {"-M", "q35"},
        // A smaller translation cache than the 1 GiB default keeps the
        // emulator's memory near the guest's own.
        {"-accel", "tcg,tb-size=128"},
        {"-m", "768"},
        {"-smp", "1"},
        {"-display", "none"},
        {"-kernel", (paths.rig_dir / "vmlinuz").string()},
        {"-initrd", (paths.rig_dir / "initrd.gz").string()},
        // The guest's /tmp is its own: a checkout or build under the host's
        // /tmp is shown to it again, read-only, at the same path.
        {"-append", std::string("console=ttyS0 panic=-1 quiet rig.keep=") + RIG_SOURCE_DIR + ":" +
                        RIG_BINARY_DIR},
        {"-serial", "file:" + run + "/console.log"},
        {"-virtfs", "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap"},
        {"-virtfs", "local,path=" + run + ",mount_tag=rig,security_model=none"},
        {"-qmp", "unix:" + run + "/qmp.sock,server=on,wait=off"},
        // Every modem-control request of the FTDI adapter, DTR included.
        {"-trace", "usb_serial_handle_control"},
        {"-device", "qemu-xhci,id=xhci"},
        {"-chardev", "serial,id=ftdi,path=" + run + "/ftdi.pty"},
        {"-device", ftdi_device()},
        {"-device", "virtio-serial-pci"},
        {"-chardev", "socket,id=cmd,path=" + run + "/cmd.sock,server=on,wait=off"},
        {"-device", "virtserialport,chardev=cmd,name=rig.cmd"},
        {"-chardev",
         "socket,id=ws,host=127.0.0.1,port=" + std::to_string(ws_port_) + ",server=on,wait=off"},
        {"-device", "virtserialport,chardev=ws,name=rig.ws"},
        {"-chardev", "serial,id=acm,path=" + run + "/acm.pty"},
        {"-device", "virtserialport,chardev=acm,name=rig.acm"},
        {"-chardev", "socket,id=acmreset,path=" + run + "/acm.ctl"},
        {"-device", "virtserialport,chardev=acmreset,name=rig.acmreset"},
    };
    // With panic=-1 the guest kernel reboots at once on a panic, and -no-reboot turns that into an
    // exit of QEMU instead of a boot loop.
    std::vector<std::string> args = {"-nodefaults", "-no-user-config", "-no-reboot"};
    for (const auto& [option, value] : settings) {
        args.push_back(option);
        args.push_back(value);
    }
    ChildOptions options;
    options.out = ChildOptions::Output::discard;
    options.err = ChildOptions::Output::drain;
    options.keep_err = 64 * 1024;
    options.keep_latest = true;
    // Trace lines arrive on QEMU's error stream, mixed with its messages. This runs on the child
    // process's thread, which is why the DTR fields it shares with the driving thread are atomic.
    options.on_output = [this](OutputStream, std::string_view text) { on_trace(text); };
    qemu_ = std::make_unique<ChildProcess>("qemu-system-x86_64", args, std::move(options));
    cmd_ = connect_unix(run_ / "cmd.sock", 20s);
    qmp_ = connect_unix(run_ / "qmp.sock", 20s);
    // QMP refuses other commands until this one has been sent. The greeting that QEMU sends first
    // has neither "return" nor "error", so qmp() passes over it.
    qmp("qmp_capabilities");
    // One deadline for the whole boot, not for each line; lines before "ready" are dropped.
    const auto deadline = Clock::now() + 180s;
    for (;;) {
        const auto line = read_line(cmd_.get(), cmd_pending_, deadline);
        if (!line) throw std::runtime_error("the guest did not come up\n" + diagnostics());
        if (*line == "ready") break;
    }
}

RigMachine::~RigMachine() {
    // QEMU is stopped here and not left to member destruction: trace_pending_ and the DTR flags
    // are declared after qemu_, so they would be destroyed while on_trace could still be using
    // them.
    if (qemu_) qemu_->stop(2s);
    for (Board& b : boards_) {
        if (b.process) b.process->stop(2s);
    }
}

void RigMachine::start_board(Board& board, const std::string& name, const Paths& paths) {
    const fs::path link = run_ / (name + ".pty"), control = run_ / (name + ".ctl");
    ChildOptions options;
    options.out = ChildOptions::Output::discard;
    options.err = ChildOptions::Output::drain;
    options.keep_err = 16 * 1024;
    board.process = std::make_unique<ChildProcess>(
        paths.vboard.string(),
        std::vector<std::string>{"--firmware", paths.firmware.string(), "--link", link.string(),
                                 "--control", control.string()},
        std::move(options));
    // Both the pty link and the control socket must exist before going on, since QEMU is later
    // given these paths.
    if (!eventually([&] { return fs::is_symlink(link) && fs::exists(control); }, 15s)) {
        throw std::runtime_error("the virtual board for " + name +
                                 " did not start: " + board.process->output(OutputStream::err));
    }
    UniqueFd fd = connect_unix(control, 5s);
    // One connection under two descriptors. The dup comes first because after release() `fd` no
    // longer holds the socket.
    const int from = ::dup(fd.get());
    board.control = std::make_unique<VboardControl>(fd.release(), from);
    // A second connection, so that the answers to resets sent from the trace thread do not mix
    // with the replies read through board.control.
    board.reset_link = connect_unix(control, 5s);
}

void RigMachine::on_trace(std::string_view text) {
    // Output comes in chunks that may end in the middle of a line, so the unfinished part waits
    // here for the next call.
    trace_pending_.append(text);
    std::size_t end;
    while ((end = trace_pending_.find('\n')) != std::string::npos) {
        const std::string line = trace_pending_.substr(0, end);
        trace_pending_.erase(0, end + 1);
        const std::size_t at = line.find("usb_serial_handle_control ");
        unsigned request = 0, value = 0;
        if (at == std::string::npos) continue;
        const std::size_t got = line.find("got control ", at);
        if (got == std::string::npos ||
            std::sscanf(line.c_str() + got, "got control 0x%x, value 0x%x", &request, &value) != 2)
            continue;
        // FTDI's SET_MDM_CTRL: the high byte says which lines change, the low
        // byte their new levels (bit 0 DTR).
        if (request != 0x4001 || !(value & 0x100)) continue;
        // For example, value 0x101 sets DTR, 0x100 clears it, and 0x202 was skipped above because
        // it leaves DTR alone. Only a change from low to high resets the board; a repeated 0x101
        // does nothing. The level is tracked even while resets are turned off.
        const bool dtr = value & 1;
        if (dtr && !ftdi_dtr_) {
            if (ftdi_reset_) {
                static const char reset[] = "reset\n";
                (void)!::write(boards_[0].reset_link.get(), reset, sizeof reset - 1);
                char drop[256];  // its "ok"
                // Takes whatever answers have arrived without waiting, so the trace thread is not
                // held up; a late one is picked up at the next reset.
                while (::recv(boards_[0].reset_link.get(), drop, sizeof drop, MSG_DONTWAIT) > 0) {
                }
            }
        }
        ftdi_dtr_ = dtr;
    }
    // What remains is a line without its end; this bounds the memory it can take.
    if (trace_pending_.size() > 65536) trace_pending_.clear();
}

// Takes a bare command name or a whole JSON request, told apart by the first character, so
// `command` must not be empty. With `wait_event` it returns once both the answer and that event
// have come, in either order, within one 30 s limit. Other events read on the way are dropped.
std::string RigMachine::qmp(const std::string& command, const std::string& wait_event) {
    nlohmann::json request = nlohmann::json::parse(
        command.front() == '{' ? command : R"({"execute": ")" + command + R"("})");
    write_all(qmp_.get(), request.dump() + "\n");
    const auto deadline = Clock::now() + 30s;
    bool answered = false, seen = wait_event.empty();
    std::string result;
    while (!answered || !seen) {
        const auto line = read_line(qmp_.get(), qmp_pending_, deadline);
        if (!line) throw std::runtime_error("QMP gave no answer to " + command);
        const auto message = nlohmann::json::parse(*line, nullptr, false);
        if (message.contains("error")) throw std::runtime_error("QMP: " + *line);
        if (message.contains("return")) {
            answered = true;
            result = *line;
        }
        if (message.value("event", "") == wait_event && !wait_event.empty()) seen = true;
    }
    return result;
}

// Each command is one line with its own number: "7 acm plug" is answered by "done 7 0", which
// gives status 0 and the output in out.7. A newline would split the command in two, so it is
// refused.
GuestResult RigMachine::guest(const std::string& shell, std::chrono::milliseconds timeout) {
    if (shell.find('\n') != std::string::npos) throw std::invalid_argument("one line only");
    const std::string id = std::to_string(++next_id_);
    write_all(cmd_.get(), id + " " + shell + "\n");
    const auto deadline = Clock::now() + timeout;
    const std::string done = "done " + id + " ";
    while (const auto line = read_line(cmd_.get(), cmd_pending_, deadline)) {
        // Skips other lines, such as the late answer to an earlier command that timed out. The
        // space after the number keeps "done 7 " from matching "done 70 ".
        if (line->rfind(done, 0) != 0) continue;
        return {std::atoi(line->c_str() + done.size()), guest_file("out." + id)};
    }
    return {-1, "no answer within the time-out to: " + shell};
}

// A file that cannot be read gives an empty string, the same as an empty file.
std::string RigMachine::guest_file(const std::string& name) const {
    return read_file(run_ / name).value_or("");
}

// Does nothing when the adapter is already out. For FTDI, device_del only requests the removal, so
// the wait for DEVICE_DELETED ensures the id is free for plug(). Clearing the stored DTR level
// lets the first rise after plugging in count as a reset.
void RigMachine::unplug(Adapter a) {
    if (!std::exchange(plugged_[index(a)], false)) return;
    if (a == Adapter::ftdi) {
        // A new adapter starts with DTR low.
        ftdi_dtr_ = false;
        qmp(R"({"execute": "device_del", "arguments": {"id": "ftdi"}})", "DEVICE_DELETED");
    } else {
        guest("acm unplug");
    }
}

void RigMachine::plug(Adapter a) {
    if (std::exchange(plugged_[index(a)], true)) return;
    if (a == Adapter::ftdi) {
        nlohmann::json add = {{"execute", "device_add"},
                              {"arguments",
                               {{"driver", "usb-serial"},
                                {"id", "ftdi"},
                                {"chardev", "ftdi"},
                                {"bus", "xhci.0"},
                                {"port", "1"},
                                {"always-plugged", true},
                                {"serial", FTDI_SERIAL}}}};
        qmp(add.dump());
    } else {
        guest("acm plug");
    }
}

void RigMachine::replug(Adapter a, std::chrono::milliseconds after) {
    if (a == Adapter::acm) {
        // Timed inside the guest, where the command's own delay does not count.
        guest("acm replug " + std::to_string(after.count()));
        // The guest did both halves in one command without unplug() or plug(), so the flag is set
        // here.
        plugged_[index(a)] = true;
        return;
    }
    // Taken before the unplug, so the time that takes is part of the pause: if it needs 120 ms of
    // 500, the sleep lasts 380. If it takes longer than `after`, plugging in follows at once.
    const auto unplugged = Clock::now();
    unplug(a);
    // The pause is what is being tested, not a wait for something to happen.
    std::this_thread::sleep_until(unplugged + after);
    plug(a);
}

// The two adapters reset their boards in different places: on_trace on the host reads this flag
// for FTDI, while for ACM the guest's own device is told.
void RigMachine::set_dtr_reset(Adapter a, bool on) {
    if (a == Adapter::ftdi)
        ftdi_reset_ = on;
    else
        guest(std::string("acm reset ") + (on ? "on" : "off"));
}

std::size_t RigMachine::qemu_peak_kib() const {
    // VmHWM is the kernel's high-water mark of resident memory, so it can be read once at the end.
    return status_kib(qemu_->pid(), "VmHWM");
}

std::string RigMachine::diagnostics() const {
    std::string text = "--- guest console:\n" + tail(guest_file("console.log"), 6000);
    text += "\n--- acm device:\n" + tail(guest_file("acm.log"), 2000);
    text += "\n--- relay:\n" + tail(guest_file("relay.log"), 1000);
    if (qemu_) text += "\n--- qemu:\n" + tail(qemu_->output(OutputStream::err), 3000);
    return text;
}

}  // namespace quorvane::testing
