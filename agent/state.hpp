#pragma once

// The agent's one process-wide record.
//
// Ownership rules:
// - `mutex` guards every field marked (locked). Take it only to read or
//   update fields; never hold it across a wait, a board read or write, a
//   join, or anything that blocks. Handing a message to a frontend (which
//   only queues it on the io thread) is allowed under the lock; doing it
//   there is what keeps a connection's greeting ahead of everything else.
// - The request thread alone writes `frontend_websocket`, starts and stops
//   the board reader (`arduino_thread`, raising and lowering
//   `stop_arduino_thread_event`).
// - The board fields are read and written by the request thread and the
//   reader. The SerialPort object itself is thread-safe: copy the pointer
//   under the lock, then use it without the lock.
// - Host, port and bundle_dir are set once at start-up, before any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "serial_port.hpp"
#include "stop_signal.hpp"

namespace quorvane {

inline constexpr int BAUD_RATE = 9600;

using FirmwareVersion = std::array<std::uint8_t, 4>;

// What is known of the board's firmware: nothing, a version read from the
// board, or the name of a firmware just written to it.
using KnownFirmware = std::variant<std::monostate, FirmwareVersion, std::string>;

const std::map<std::string, FirmwareVersion>& firmware_version();

// A frontend message that cannot be handled; its connection is closed.
class MalformedMessage : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Looks up a firmware's expected version; an unknown name is malformed.
FirmwareVersion expected_version(const std::string& firmware);

// True only for a version with the same four numbers.
bool matches(const KnownFirmware& known, const FirmwareVersion& expected);
bool is_known(const KnownFirmware& known);

// A connected frontend as the rest of the agent sees it.
class Frontend {
  public:
    virtual ~Frontend() = default;
    // Queues one text message; never blocks. Dropped once the peer is gone.
    virtual void send(std::string text) = 0;
    virtual bool is_open() const = 0;
    // Bytes handed to send() and not yet written out.
    virtual std::size_t backlog() const { return 0; }
    // True while a write has made no progress for long: the peer reads nothing.
    virtual bool stalled() const { return false; }
};

// Waits the agent makes on the board; tests shorten them.
struct BoardTimings {
    std::chrono::milliseconds settle{2000};      // after opening the board port
    std::chrono::milliseconds retry_wait{2000};  // between reader reopen attempts
    std::chrono::milliseconds poll_pause{10};    // between version polls
};

struct AgentState {
    std::mutex mutex;

    std::shared_ptr<Frontend> frontend_websocket;           // (locked)
    std::shared_ptr<SerialPort> arduino_serial_connection;  // (locked)
    std::optional<std::string> arduino_serial_portname;     // (locked)
    KnownFirmware flashed_firmware_version;                 // (locked)

    std::thread arduino_thread;  // request thread only
    StopSignal stop_arduino_thread_event;

    std::string FRONTEND_WEBSOCKET_HOST = "localhost";
    std::string FRONTEND_WEBSOCKET_PORT = "8765";
    std::filesystem::path bundle_dir;
    BoardTimings timings;
};

AgentState& agent_state();

// Reports an error that escaped one of the agent's own threads; the thread
// then ends and the agent keeps serving.
void custom_thread_handler(std::string_view thread_name, const std::exception& error);

// Sends to the current frontend; dropped when there is none.
void send_to_frontend(const std::string& text);

}  // namespace quorvane
