#pragma once

// The board: its serial port, the port's name, what is known of its
// firmware, and the reader thread that relays its lines. This class holds
// the mechanics (opening and settling, the version handshake, the reader,
// letting go of the port for a flash); what a request makes of them is
// decided in agent/dispatch.
//
// Threads and ownership:
// - The request thread calls every public member except interrupt(). It
//   alone starts and stops the reader (`reader_`, which also holds the
//   reader's stop flag).
// - The reader thread (at most one) runs run_reader(): it relays board lines
//   and reopens a lost port. It ends when asked to stop, or on its own after
//   five failed reopens in a row or when the device a reopen finds is
//   refused. Every reopen asks the board for its version again and records
//   what it answered; a reopen that follows the board to another name
//   records that name. On its way out it records how it ended
//   (`reader_end_`) and nothing more: the request side decides what an
//   ending means. A board lost for good reads as having no port name and no
//   firmware, and stop_reader() forgets them.
// - Every port a check opens is published at once (port_open(), "output"
//   writes to it) and is then either handed to the reader (start_reader) or
//   closed (abandon_port): a failed check leaves nothing open.
// - `mutex_` guards the fields marked (locked). Take it only to read or
//   update them: never across a wait, a board read or write, a send to the
//   frontend, or a join. The SerialPort object is itself safe to share: copy
//   the pointer under the lock, then use it without the lock. close() on it
//   from any thread wakes a reader waiting on it.
// - Nothing outside this class touches the port. release_port() is the one
//   way to stop the reader and let go of the port; flashing uses it, and
//   resume() afterwards.
// - Messages go to the frontend through the FrontendLink this object is
//   given; it never holds `mutex_` while sending.
// - interrupt() is the one member any thread may call: it raises
//   `shutting_down_`, which ends at once whatever wait the request thread is
//   in (settling, a board read or write, avrdude); the handler under way then
//   throws PortInterrupted or ProcessCancelled. There is no way back.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "board_protocol.hpp"
#include "discovery.hpp"
#include "frontend_link.hpp"
#include "port_names.hpp"
#include "reader_thread.hpp"
#include "serial_port.hpp"
#include "stop_signal.hpp"

namespace quorvane {

// Waits the agent makes on the board; tests shorten them.
struct BoardTimings {
    std::chrono::milliseconds settle{2000};      // after opening the board port
    std::chrono::milliseconds retry_wait{2000};  // between reader reopen attempts
    std::chrono::milliseconds poll_pause{10};    // between version polls
};

// Reports an error that escaped one of the agent's own threads; the thread
// then ends and the agent keeps serving.
void custom_thread_handler(std::string_view thread_name, const std::exception& error);

// How a reader ended.
enum class ReaderEnd {
    stopped,  // asked to stop
    lost,     // the board was lost and did not come back
    refused,  // a reopen found a device that may not be the board port
};

// What the board said to the version request.
struct VersionAnswer {
    enum Outcome { answered, silent, lost };
    Outcome outcome = silent;
    FirmwareVersion version{};  // when answered
    std::string error;          // when lost
    // What came after the reply, or everything after a silent request:
    // the reader's first bytes.
    std::string after;
};

// The verdict on a board's answer, as a check and every reopen give it.
struct FirmwareVerdict {
    std::string_view status;  // "flashed" or "wrong_firmware"
    std::string reason;       // for frontends that ask; empty for "flashed"
    bool verified = false;
};
// `firmware` names what the board should run ("tm1638", or empty when only
// the version is known); `expected` is none for a firmware the agent knows
// no version of.
FirmwareVerdict judge_firmware(const VersionAnswer& answer,
                               const std::optional<FirmwareVersion>& expected,
                               const std::string& firmware);

// Why a port the frontend named, or one a reopen found, is not used: the
// reason sent with "disconnected", and its log record.
std::string refusal_reason(const std::string& name, const PortNameCheck& check);
void log_refusal(const std::string& name, const PortNameCheck& check);

class BoardLink {
  public:
    BoardLink(FrontendLink& frontend, PortLister list_ports, BoardTimings timings = {});
    // Stops the reader and closes the port.
    ~BoardLink();
    BoardLink(const BoardLink&) = delete;
    BoardLink& operator=(const BoardLink&) = delete;

    // Picks the board port (see choose_port); the candidates of a scan go to
    // the frontend in "serial_scan".
    std::optional<std::string> pick_port(const std::optional<std::string>& serial_port);

    // A check's use of the port. open_for_check() opens `name` (chosen
    // before as the port name), publishes it and waits for it to settle;
    // it throws PortRefused, SerialError (BoardAccessDenied for lack of
    // permission, which is also noticed to the launcher until an open
    // succeeds) or PortInterrupted. ask_version()
    // lets go of whatever the board sent before, writes the version request
    // and waits briefly for the reply; a board lost meanwhile is an answer
    // (`lost`), not an error. A check that does not hand the port to the
    // reader calls abandon_port().
    void open_for_check(const std::string& name);
    VersionAnswer ask_version();
    void abandon_port();

    // Writes `bytes` to the open port; false when none is open.
    bool write_to_board(std::string_view bytes);

    // What flashing gets of the port: the name avrdude is to open, or why
    // there is none (already logged), as the frontend's "disconnected"
    // reason.
    struct ReleasedPort {
        std::optional<std::string> device;
        std::string reason;
    };
    // Stops the reader and closes the port, keeping the port's name (a
    // rescan could pick another board than the one the frontend chose); with
    // no name yet, scans for one. The device's own name is given once the
    // device has been judged usable (see check_port_for_program); a port
    // refused then is forgotten.
    ReleasedPort release_port();
    // After a flash: the board now runs `firmware`; start the reader, which
    // reopens the port.
    void resume(const std::string& firmware);

    // The reader: start it on the current port name (stopping any before);
    // stop it, wait until it has ended and close the port.
    void start_reader();
    void stop_reader();
    // A reader was started and not stopped since; it may have ended on its
    // own (see reader_end()).
    bool reader_started() const;
    // How the last reader ended; none while it runs or before any started.
    std::optional<ReaderEnd> reader_end() const;
    // At shutdown: stops the reader and closes the port.
    void close();
    // Any thread: the agent is stopping (see the top of this file).
    void interrupt();
    bool interrupted() const { return shutting_down_.is_raised(); }
    // Raised by interrupt(); what longer work (avrdude) also ends on.
    const StopSignal& shutdown_signal() const { return shutting_down_; }

    // Snapshots, for requests, status and tests.
    std::optional<std::string> port_name() const;
    bool port_open() const;
    KnownFirmware firmware() const;
    void set_firmware(KnownFirmware known);
    // A new frontend starts with nothing known of the firmware.
    void forget_firmware();
    // Chooses the port without a scan (as if a check had picked it).
    void set_port_name(std::optional<std::string> name);

  private:
    std::shared_ptr<SerialPort> current_port() const;
    // Stops and joins the reader, leaving the port as it is.
    void end_reader();
    bool lost_for_good() const;  // needs `mutex_`
    // Closes the port, if open, and forgets the handle (not the name).
    void close_port();
    // Writes and logs what goes to the board.
    static void write_logged(SerialPort& port, std::string_view bytes);
    void send_status(std::string_view status, std::string_view reason = {});
    // The bytes the board has sent so far, without waiting.
    static std::string read_waiting(SerialPort& port);
    // Asks `port` for the version; a wait ends early (PortInterrupted) when
    // `wake` or the agent's shutdown is raised.
    VersionAnswer ask_version_on(SerialPort& port, const StopSignal& wake);
    VersionAnswer poll_version(SerialPort& port, const StopSignal& wake);
    // Remembers who the board on `name` is, to know it again under another
    // name after a loss.
    void remember_identity(const std::string& name);
    // The notice that the board may not be opened, with what to do; empty
    // clears it (request thread only).
    void show_access_notice(const std::string& advice);

    // What the reader has of a line still waiting for its line feed; after
    // an overlong one, the rest of it up to its line feed is dropped too.
    // After a version request the board did not answer in time, its late
    // reply (five raw bytes at the start of a line) is no line either.
    struct PendingLine {
        std::string text;
        bool dropping = false;
        std::optional<std::chrono::steady_clock::time_point> late_reply_until;
    };
    static PendingLine pending_after(VersionAnswer answer);

    // The reader thread's body, and its relay-and-reopen loop.
    void run_reader(const StopSignal& stop, PendingLine pending);
    ReaderEnd arduino_connect(const StopSignal& stop, std::string name, int baud, int retries,
                              PendingLine pending);
    void report_end(ReaderEnd end, const std::string& name, const std::string& detail);
    // Opens `name` again, or the same board under another name (then
    // `name` becomes that); null when neither opens. Throws PortRefused for
    // a device under `name` that may not be the board port.
    std::shared_ptr<SerialPort> reopen(std::string& name, int baud, bool& followed);
    std::shared_ptr<SerialPort> open_for_reader(const std::string& name, int baud);
    // After a reopen: asks the board for its version and tells the frontend
    // what it found; false when the board was lost again meanwhile (nothing
    // said).
    bool verify_reopened(SerialPort& port, const StopSignal& stop, const std::string& name,
                         bool followed, PendingLine& pending);
    // Closes a port found lost and forgets it, before anything is said.
    void drop_lost_port(const std::shared_ptr<SerialPort>& port);
    void relay_lines(PendingLine& pending);
    void handle_line(std::string_view raw);

    FrontendLink& frontend_;
    const PortLister list_ports_;
    const BoardTimings timings_;

    mutable std::mutex mutex_;
    std::shared_ptr<SerialPort> arduino_serial_connection_;  // (locked)
    std::optional<std::string> arduino_serial_portname_;     // (locked)
    KnownFirmware known_firmware_;                           // (locked)
    std::optional<ReaderEnd> reader_end_;                    // (locked)
    std::optional<UsbIdentity> board_identity_;              // (locked)

    // What the last version request left for the reader (request thread
    // only).
    VersionAnswer last_answer_;
    std::string access_notice_;    // request thread only
    ReaderThread arduino_thread_;  // request thread only
    StopSignal shutting_down_;
};

}  // namespace quorvane
