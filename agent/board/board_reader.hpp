#pragma once

// The board reader: the thread that relays the board's lines to the
// frontend and reopens a lost port, following the board to a new name when
// the old one stays taken.
//
// Threads and ownership: the request thread calls every member; the reader
// thread (at most one; see reader_thread.hpp) runs the loop. The reader
// owns the port while it runs: it closes a lost port the moment it sees
// the loss, before it says so, and publishes each port it reopens in the
// BoardRecord, where "output" finds it. It ends when asked to stop, or on
// its own after five failed reopens in a row or when the device a reopen
// finds is refused; then it forgets the board (NO BOARD) and says
// "disconnected".

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "board_record.hpp"
#include "board_reports.hpp"
#include "board_timings.hpp"
#include "discovery.hpp"
#include "reader_thread.hpp"
#include "stop_signal.hpp"
#include "version_handshake.hpp"

namespace quorvane {

// Reports an error that escaped one of the agent's own threads; the thread
// then ends and the agent keeps serving.
void custom_thread_handler(std::string_view thread_name, const std::exception& error);

class BoardReader {
  public:
    // `shutdown` ends any wait of a port the reader opens (the agent stops).
    BoardReader(BoardRecord& record, BoardReports& reports, const PortLister& list_ports,
                const BoardTimings& timings, const StopSignal& shutdown)
        : record_(record),
          reports_(reports),
          list_ports_(list_ports),
          timings_(timings),
          shutdown_(shutdown) {}

    // Starts reading the port the record holds (or reopening it, when none
    // is open), `answer` being the version request's, whose leftover bytes
    // come first. Stops a reader that runs.
    void start(VersionAnswer answer);
    // Stops the reader and waits until it has ended; the port stays as it is.
    void stop();
    // A reader was started and not stopped since; it may have ended on its
    // own.
    bool started() const { return thread_.started(); }

  private:
    // A line still waiting for its line feed; after an overlong one, the
    // rest of it up to its line feed is dropped too. After a version
    // request the board did not answer in time, its late reply (five raw
    // bytes at the start of a line) is no line either.
    struct PendingLine {
        std::string text;
        bool dropping = false;
        std::optional<std::chrono::steady_clock::time_point> late_reply_until;
    };
    static PendingLine pending_after(VersionAnswer answer);

    void run(const StopSignal& stop, PendingLine pending);
    // The relay-and-reopen loop; true when the board was given up.
    bool arduino_connect(const StopSignal& stop, std::string name, int baud, int retries,
                         PendingLine pending);
    // Opens `name` again, or the same board under another name (then `name`
    // becomes that); null when neither opens. Throws PortRefused for a
    // device under `name` that may not be the board port.
    std::shared_ptr<SerialPort> reopen(std::string& name, int baud, bool& followed);
    std::shared_ptr<SerialPort> open_port(const std::string& name, int baud);
    // After a reopen: asks the board for its version and tells the frontend
    // what it found; false when the board was lost again meanwhile (nothing
    // said).
    bool verify_reopened(SerialPort& port, const StopSignal& stop, const std::string& name,
                         bool followed, PendingLine& pending);
    void give_up(const std::string& name, const std::string& refusal);
    void relay_lines(PendingLine& pending);

    BoardRecord& record_;
    BoardReports& reports_;
    const PortLister& list_ports_;
    const BoardTimings& timings_;
    const StopSignal& shutdown_;
    ReaderThread thread_;
};

}  // namespace quorvane
