#pragma once

// The board: its serial port, the port's name, what is known of its
// firmware, and the reader thread that relays its lines.
//
// Threads and ownership:
// - The request thread calls every public member. It alone starts and stops
//   the reader, and it is the only thread that raises and lowers
//   `stop_arduino_thread_event`.
// - The reader thread (at most one) runs run_reader(): it relays board lines
//   and reopens a lost port. It ends on its own after five failed reopens,
//   or when asked to stop; on its way out it closes the port and forgets the
//   name and the firmware.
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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "board_protocol.hpp"
#include "discovery.hpp"
#include "frontend_link.hpp"
#include "port_names.hpp"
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

class BoardLink {
  public:
    BoardLink(FrontendLink& frontend, PortLister list_ports, BoardTimings timings = {});
    // Stops the reader and closes the port.
    ~BoardLink();
    BoardLink(const BoardLink&) = delete;
    BoardLink& operator=(const BoardLink&) = delete;

    // Request handlers.
    void check_arduino_connection(const std::string& firmware,
                                  const std::optional<std::string>& serial_port = "auto_scan");
    void handle_run_message(const std::string& firmware);
    void handle_output_message(const std::string& text);

    // Picks the board port: the open one, the one asked for, or the best
    // candidate of a scan, which the frontend hears about in "serial_scan".
    std::optional<std::string> scan_serial_ports(const std::optional<std::string>& serial_port);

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

    // The reader: start it on the current port name, stop it and wait until
    // it has ended.
    void start_reader();
    void stop_reader();
    bool reader_running() const;
    // At shutdown: stops the reader and closes a port left open.
    void close();
    // Any thread: the agent is stopping (see the top of this file).
    void interrupt();
    bool interrupted() const { return shutting_down_.is_raised(); }
    // Raised by interrupt(); what longer work (avrdude) also ends on.
    const StopSignal& shutdown_signal() const { return shutting_down_; }

    // Snapshots, for status and tests.
    std::optional<std::string> port_name() const;
    bool port_open() const;
    KnownFirmware firmware() const;
    // A new frontend starts with nothing known of the firmware.
    void forget_firmware();
    // Chooses the port without a scan (as if a check had picked it).
    void set_port_name(std::optional<std::string> name);

  private:
    std::shared_ptr<SerialPort> current_port() const;
    // Closes the port, if open, and forgets the handle (not the name).
    void close_port();
    void refuse_port(const std::string& name, const PortNameCheck& check);
    static std::string refusal_reason(const std::string& name, const PortNameCheck& check);
    static void log_refusal(const std::string& name, const PortNameCheck& check);
    // With a reason for the frontends that asked for reasons.
    void send_status(std::string_view status, std::string_view reason = {});
    std::optional<FirmwareVersion> poll_version(SerialPort& port);
    void handle_line(std::string_view raw);

    // The reader thread's body, and its relay-and-reopen loop.
    void run_reader();
    void arduino_connect(const std::optional<std::string>& port, int baud, int retries);
    // Null when the port cannot be opened; throws PortRefused for a device
    // that may not be the board port.
    std::shared_ptr<SerialPort> reopen(const std::string& name, int baud);
    void relay_available(SerialPort& port, std::string& pending);

    FrontendLink& frontend_;
    const PortLister list_ports_;
    const BoardTimings timings_;

    mutable std::mutex mutex_;
    std::shared_ptr<SerialPort> arduino_serial_connection;  // (locked)
    std::optional<std::string> arduino_serial_portname;     // (locked)
    KnownFirmware flashed_firmware_version;                 // (locked)

    std::thread arduino_thread;  // request thread only
    StopSignal stop_arduino_thread_event;
    StopSignal shutting_down_;
};

}  // namespace quorvane
