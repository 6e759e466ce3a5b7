#pragma once

// The board link: the one board, what a frontend's requests do with it in
// each of its states (board_state.hpp, the protocol guide's diagram), and
// the reader that relays its lines and follows it across a wobbling cable.
//
// Its parts, each in its own file:
// - BoardRecord: what the two threads share (port, name, identity,
//   firmware, state), behind one mutex;
// - the version handshake (version_handshake.hpp);
// - BoardReader: the reader thread and its reopen loop;
// - BoardReports: everything said to the frontend and the launcher.
//
// Threads: the request thread calls every public member except interrupt();
// it alone starts and stops the reader. interrupt() is the one member any
// thread may call: it raises `shutting_down_`, which ends at once whatever
// wait the request thread is in (settling, a board read or write, avrdude);
// the request under way then throws PortInterrupted or ProcessCancelled.
// There is no way back. Nothing outside this class touches the port.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "board_protocol.hpp"
#include "board_reader.hpp"
#include "board_record.hpp"
#include "board_reports.hpp"
#include "board_state.hpp"
#include "board_timings.hpp"
#include "discovery.hpp"
#include "frontend_link.hpp"
#include "port_names.hpp"
#include "serial_port.hpp"
#include "stop_signal.hpp"
#include "version_handshake.hpp"

namespace quorvane {

class BoardLink {
  public:
    BoardLink(FrontendLink& frontend, PortLister list_ports, BoardTimings timings = {});
    // Stops the reader and closes the port.
    ~BoardLink() noexcept;
    BoardLink(const BoardLink&) = delete;
    BoardLink& operator=(const BoardLink&) = delete;

    // ---- What the frontend's requests ask of the board ----------------------

    // The connection check: picks the port ("auto_scan" scans, a name is
    // taken as it is), opens it, asks the board for its version, says what
    // it found and starts the reader. A check that fails leaves nothing of
    // its attempt open; a board lost meanwhile is "disconnected".
    void check(const std::string& firmware, const std::optional<std::string>& serial_port);
    // Starts the program, checking the board first unless it is verified
    // for `firmware`.
    void run(const std::string& firmware);
    // Passes text to the board, one command per line; dropped without a
    // port.
    void output(std::string_view text);

    // What flashing gets of the port: the name avrdude is to open, or why
    // there is none (already logged), as the frontend's "disconnected"
    // reason.
    struct ReleasedPort {
        std::optional<std::string> device;
        std::string reason;
    };
    // An image passed its check: stops the reader and closes the port,
    // keeping the port's name (a rescan could pick another board than the
    // one the frontend chose); with no name yet, scans for one. The device's
    // own name is given once the device has been judged usable (see
    // check_port_for_program); a port refused then is forgotten.
    ReleasedPort let_go_for_flash();
    // After the flash: it failed (the port stays closed, its name kept), or
    // the board now runs `firmware`, which the reader confirms on reopening.
    void flash_failed();
    void resume_after_flash(const std::string& firmware);

    // A newer frontend connected: it starts with nothing known of the
    // firmware (but the reopen after a flash still confirms the firmware
    // written); the port, its name and the reader carry over.
    void frontend_replaced();

    // At shutdown: stops the reader and closes the port.
    void close();
    // Any thread: the agent is stopping (see the top of this file).
    void interrupt();
    bool interrupted() const { return shutting_down_.is_raised(); }
    // Raised by interrupt(); what longer work (avrdude) also ends on.
    const StopSignal& shutdown_signal() const { return shutting_down_; }

    // ---- Snapshots, for the status page and tests -----------------------------

    BoardState state() const { return record_.state(); }
    std::optional<std::string> port_name() const { return record_.name(); }
    bool port_open() const { return record_.port() != nullptr; }
    KnownFirmware firmware() const { return record_.firmware(); }
    // A reader was started and not stopped since; it may have ended on its
    // own (the board was given up).
    bool reader_started() const { return reader_.started(); }

    // ---- Parts of the above, for tests -------------------------------------

    // Picks the board port (see choose_port); the candidates of a scan go to
    // the frontend in "serial_scan".
    std::optional<std::string> pick_port(const std::optional<std::string>& serial_port);
    // Chooses the port without a scan (as if a check had picked it).
    void set_port_name(std::optional<std::string> name) { record_.set_name(std::move(name)); }
    // Stops the reader, waits until it has ended and closes the port.
    void stop_reader();

  private:
    // A check's steps: opens `name` and lets it settle (throws PortRefused,
    // SerialError, BoardAccessDenied or PortInterrupted), then asks the
    // version.
    void open_for_check(const std::string& name);
    // Remembers who the board on `name` is, to know it again under another
    // name after a loss.
    void remember_identity(const std::string& name);
    void check_port(const std::string& firmware, const std::string& name);
    // Writes to the open port; false when none is open.
    bool write_to_board(std::string_view bytes);

    const PortLister list_ports_;
    const BoardTimings timings_;
    StopSignal shutting_down_;
    BoardReports reports_;
    BoardRecord record_;
    BoardReader reader_;
};

}  // namespace quorvane
