#pragma once

// The real-kernel rig: an emulated machine on Debian's kernel (QEMU, software
// emulation) that runs the host's build from a read-only share of the host's
// files, with two USB serial adapters on the guest's real drivers, each
// bridged to a virtual board on the host:
//  - FTDI: QEMU's usb-serial on the guest's xHCI controller (ftdi_sio);
//    QEMU shows each modem-control request as a trace event, and a DTR rise
//    resets the board as a real board's reset capacitor does;
//  - CDC-ACM: rig_guest's USB/IP device on the guest's vhci_hcd (cdc_acm),
//    with Arduino-like ids; it writes the reset to the board itself.
// The guest runs shell commands sent over a virtio port (tests/kernel/guest.sh);
// a second port carries one WebSocket connection at a time to the agent
// inside, on the guest's loopback port 8765.
//
// One thread drives it; the trace is read on the child process's own thread.
// Everything it starts ends with it, the machine included.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "child_process.hpp"
#include "files.hpp"
#include "unique_fd.hpp"
#include "vboard_control.hpp"

namespace quorvane::testing {

enum class Adapter { ftdi, acm };

// `text` as one word for the guest's shell.
std::string shell_quoted(const std::string& text);

struct GuestResult {
    int status = -1;  // -1: no answer in time
    std::string output;
};

class RigMachine {
  public:
    struct Paths {
        std::filesystem::path rig_dir;   // setup_rig.sh's output
        std::filesystem::path guest_sh;  // tests/kernel/guest.sh
        std::filesystem::path rig_guest, vboard, firmware;
    };
    // Boots the machine; throws std::runtime_error with what went wrong.
    explicit RigMachine(const Paths& paths);
    ~RigMachine();
    RigMachine(const RigMachine&) = delete;
    RigMachine& operator=(const RigMachine&) = delete;

    // Runs shell text in the guest (as root, with guest.sh's functions).
    GuestResult guest(const std::string& shell,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // A file the guest wrote into /run/rig (the case's programs' output).
    std::string guest_file(const std::string& name) const;

    int websocket_port() const { return ws_port_; }
    VboardControl& board(Adapter a) { return *boards_[index(a)].control; }

    void unplug(Adapter a);
    void plug(Adapter a);
    // Unplugs, and plugs back in once `after` has passed since the unplug.
    void replug(Adapter a, std::chrono::milliseconds after);
    // Whether a DTR rise resets the board (a real board's capacitor; off
    // stands for a board without one).
    void set_dtr_reset(Adapter a, bool on);

    // The emulator's peak resident memory so far, in KiB.
    std::size_t qemu_peak_kib() const;

    // What the guest's console and QEMU said, for a failure's report.
    std::string diagnostics() const;

  private:
    struct Board {
        std::unique_ptr<ChildProcess> process;
        std::unique_ptr<VboardControl> control;
        UniqueFd reset_link;  // a control connection of its own for resets
    };
    static std::size_t index(Adapter a) { return a == Adapter::ftdi ? 0 : 1; }
    void start_board(Board& board, const std::string& name, const Paths& paths);
    void on_trace(std::string_view text);
    std::string qmp(const std::string& command, const std::string& wait_event = {});

    TempDir run_{"quorvane-rig"};
    Board boards_[2];
    int ws_port_ = 0;
    std::unique_ptr<ChildProcess> qemu_;
    UniqueFd cmd_, qmp_;
    std::string cmd_pending_, qmp_pending_, trace_pending_;
    int next_id_ = 0;
    std::atomic<bool> ftdi_reset_{true};
    std::atomic<bool> ftdi_dtr_{false};  // the adapter's DTR as last set
    bool plugged_[2] = {true, true};
};

}  // namespace quorvane::testing
