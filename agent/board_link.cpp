/*
 * Keeps the serial conversation with the board: finds and opens the port, asks for the firmware
 * version, then relays lines from the board to the frontend and commands back.
 * check_arduino_connection does the handshake on its caller's thread and starts the reader thread
 * last, so the two do not compete for the same bytes. The port, its name and the firmware version
 * live in agent_state under its mutex, which is released before port I/O and waits. The reader
 * reopens a lost port itself and clears the three fields when it ends normally.
 */
#include "board_link.hpp"

#include <charconv>
#include <thread>

#include "discovery.hpp"
#include "logging.hpp"
#include "messages.hpp"
#include "state.hpp"
#include "utf8.hpp"

namespace quorvane {

namespace {

constexpr int reader_retries = 5;
constexpr int version_polls = 15;
constexpr auto check_read_timeout = std::chrono::milliseconds(200);
// A board that never ends its line must not grow our memory without bound.
constexpr std::size_t max_line_length = 64 * 1024;
// Backlog of the current frontend at which the reader waits for it, and
// down to which it waits.
constexpr std::size_t frontend_high_water = 256 * 1024;
// The gap between the marks gives the board a long run between holds: at 300 KiB the reader waits
// until 64 KiB is left, while at 200 KiB it does not wait at all.
constexpr std::size_t frontend_low_water = 64 * 1024;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view strip(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Accepts surrounding blanks and one sign, then digits to the end; "", "+" and "4a" throw. On the
// reader thread the exception passes through handle_line into the catch in arduino_connect, which
// also handles port failures.
std::int64_t parse_input_number(std::string_view text) {
    std::string_view rest = strip(text);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
    const bool digits_only = !rest.empty() && end == rest.data() + rest.size() &&
                             rest.front() != '+' && rest.front() != '-';
    // The bound of 2^62 keeps both the cast to a signed number and the negation below in range.
    if (ec != std::errc{} || !digits_only || magnitude > (std::uint64_t{1} << 62)) {
        throw std::invalid_argument("invalid input event number: '" + std::string(text) + "'");
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

// Shows a raw reply readably in the log: the bytes 'v', 1 and 10 come out as b'v\x01\x0a'.
std::string bytes_repr(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "b'";
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        }
    }
    return out + "'";
}

void send_status(std::string_view status) {
    send_to_frontend(arduino_status_message(status));
}

// Input events and state reports go to the frontend; other non-empty lines appear only in the
// debug log. The level is tested first so that no log text is built for nothing.
void handle_line(std::string_view raw) {
    std::string line;
    const BoardLine parsed = parse_board_line(raw, &line);
    if (std::holds_alternative<EmptyLine>(parsed)) return;
    if (log_enabled(LogLevel::debug)) log_debug("[ARDUINO] " + line);
    if (const auto* input = std::get_if<InputEvent>(&parsed)) {
        const std::string message = input_message(input->id, input->value);
        if (log_enabled(LogLevel::debug)) log_debug("[AGENT] " + message);
        send_to_frontend(message);
    } else if (const auto* report = std::get_if<StateReport>(&parsed)) {
        send_to_frontend(state_message(report->text));
    }
}

// The returned copy keeps the port object alive after the lock is released, even if another thread
// resets the shared pointer meanwhile. Callers can therefore read and write without holding the
// mutex.
std::shared_ptr<SerialPort> current_port() {
    auto& state = agent_state();
    std::lock_guard lock(state.mutex);
    return state.arduino_serial_connection;
}

// Tests and sends under one lock, so code that takes the mutex cannot swap the frontend in
// between.
void notify_disconnected() {
    auto& state = agent_state();
    std::lock_guard lock(state.mutex);
    if (!state.frontend_websocket) return;
    if (!state.frontend_websocket->is_open()) {
        log_debug("Could not notify frontend: its connection has closed");
        return;
    }
    state.frontend_websocket->send(arduino_status_message("disconnected"));
}

// A frontend that reads, only more slowly than the board talks, gets every
// line: the board is held back (the port's buffers fill, then the board's
// own writes wait) instead of messages piling up here until the frontend is
// dropped at its cap. A frontend whose writes have stalled reads nothing and
// is not waited for; its cap ends it. A stop request ends the wait at once.
void keep_pace_with_frontend(const StopSignal& stop) {
    // Holding its own reference lets the wait run without the mutex, which other threads need
    // meanwhile.
    std::shared_ptr<Frontend> frontend;
    {
        auto& state = agent_state();
        std::lock_guard lock(state.mutex);
        frontend = state.frontend_websocket;
    }
    if (!frontend || frontend->backlog() <= frontend_high_water) return;
    while (frontend->is_open() && !frontend->stalled() &&
           frontend->backlog() > frontend_low_water) {
        if (stop.wait_for(std::chrono::milliseconds(1))) return;
    }
}

}  // namespace

// The decoded text is stored before the line is interpreted, so the caller has it even for
// OtherLine. Results own their strings, because line only views the local text.
BoardLine parse_board_line(std::string_view raw, std::string* decoded) {
    const std::string text = sanitize_utf8(raw);
    const std::string_view line = strip(text);
    if (decoded) *decoded = std::string(line);
    if (line.empty()) return EmptyLine{};
    if (line.front() == 'i') {
        // "i7" gives id 3 and value 1; "i-5" gives id -3 and value 1, as -3 * 2 + 1 is -5.
        const std::int64_t n = parse_input_number(line.substr(1));
        // Floor division by two and the low bit, also for negative numbers.
        return InputEvent{n >> 1, n & 1};
    }
    if (line.front() == 's') return StateReport{std::string(line.substr(1))};
    return OtherLine{};
}

// A thread stays joinable after its function has returned, so this is also true for a reader that
// has ended but was not joined.
bool reader_running() {
    return agent_state().arduino_thread.joinable();
}

// The previous thread must have been joined, since assigning over a joinable std::thread
// terminates the process. The signal is lowered first, or the new loop would see the old stop
// request and end at once.
void start_reader() {
    auto& state = agent_state();
    state.stop_arduino_thread_event.lower();
    state.arduino_thread = std::thread(arduino_connect_sync);
}

// Do not call this with state.mutex held: the reader takes that mutex on its way out, and the join
// would deadlock. On a normal end the reader has also cleared the connection, port name and
// version by the time this returns.
void stop_reader() {
    auto& state = agent_state();
    state.stop_arduino_thread_event.raise();
    if (state.arduino_thread.joinable()) state.arduino_thread.join();
}

void stop_reader_and_close_port() {
    stop_reader();
    auto& state = agent_state();
    std::lock_guard lock(state.mutex);
    // A reader that ended normally has already closed the port, so this serves a connection that
    // was stored with no reader running.
    if (state.arduino_serial_connection) state.arduino_serial_connection->close();
    state.arduino_serial_connection.reset();
}

// Replaces the current connection with a checked one. Failing to find or open a port returns early
// without a reader; once the port is open, even a wrong version leads on to start_reader, so the
// link stays up and is watched.
void check_arduino_connection(const std::string& firmware,
                              const std::optional<std::string>& serial_port) {
    auto& state = agent_state();
    // The old reader has to go before the handshake, or it could consume the version reply.
    if (current_port() || reader_running()) stop_reader();

    const std::optional<std::string> port_name = scan_serial_ports(serial_port);
    {
        std::lock_guard lock(state.mutex);
        state.arduino_serial_portname = port_name;
    }
    if (!port_name) {
        log_warning("No Arduino device found on any serial port.");
        send_status("disconnected");
        return;
    }

    std::shared_ptr<SerialPort> port;
    {
        std::lock_guard lock(state.mutex);
        // An old handle would make the open below fail when it is the same device, because ports
        // are opened for exclusive use.
        if (state.arduino_serial_connection) state.arduino_serial_connection->close();
        state.arduino_serial_connection.reset();
    }
    try {
        port = SerialPort::open(*port_name, BAUD_RATE, check_read_timeout);
    } catch (const std::exception& e) {
        send_status("disconnected");
        log_warning("Could not connect to Arduino on " + *port_name + ": " + e.what());
        return;
    }
    {
        std::lock_guard lock(state.mutex);
        state.arduino_serial_connection = port;
    }
    log_debug("Connected to Arduino on " + *port_name + " at " + std::to_string(BAUD_RATE) +
              " baud.");
    std::this_thread::sleep_for(state.timings.settle);

    send_to_frontend(arduino_connected_message(*port_name));

    port->write("v\n");
    {
        // Forgetting the old version means that a board which does not answer cannot pass on the
        // strength of an earlier reply.
        std::lock_guard lock(state.mutex);
        state.flashed_firmware_version = std::monostate{};
    }

    for (int poll = 0; poll < version_polls; ++poll) {
        try {
            // Waiting for all five bytes keeps the read from blocking. The reply is 'v' and four
            // raw numbers, so 'v', 1, 2, 0, 3 is stored as version 1, 2, 0, 3. Five bytes that
            // begin otherwise are consumed and polling goes on.
            if (port->in_waiting() >= 5) {
                const std::string reply = port->read(5);
                if (reply.size() == 5) {
                    log_debug("[ARDUINO] " + bytes_repr(reply) + " --(converted)--> " + reply[0] +
                              " " + std::to_string(static_cast<unsigned char>(reply[1])) + " " +
                              std::to_string(static_cast<unsigned char>(reply[2])) + " " +
                              std::to_string(static_cast<unsigned char>(reply[3])) + " " +
                              std::to_string(static_cast<unsigned char>(reply[4])));
                    if (reply[0] == 'v') {
                        FirmwareVersion version{};
                        for (std::size_t i = 0; i < 4; ++i) {
                            version[i] = static_cast<std::uint8_t>(reply[i + 1]);
                        }
                        std::lock_guard lock(state.mutex);
                        state.flashed_firmware_version = version;
                        break;
                    }
                }
            }
        } catch (const std::exception& e) {
            log_error(std::string("Lost connection to Arduino: ") + e.what());
            send_status("disconnected");
            // This leaves only the loop; the comparison, the second status and the reader start
            // below still run.
            break;
        }
        std::this_thread::sleep_for(state.timings.poll_pause);
    }

    const FirmwareVersion expected = expected_version(firmware);
    bool match = false;
    {
        std::lock_guard lock(state.mutex);
        match = matches(state.flashed_firmware_version, expected);
        // After a mismatch no version is kept, which stops handle_run_message from sending its
        // start command and the reader from announcing "flashed" after a reconnect.
        if (!match) state.flashed_firmware_version = std::monostate{};
    }
    send_status(match ? "flashed" : "wrong_firmware");
    start_reader();
}

// With no port it scans for one, with an unsuitable version it checks the open board again, and
// with a matching version it goes straight to the start command.
void handle_run_message(const std::string& firmware) {
    auto& state = agent_state();
    std::shared_ptr<SerialPort> port;
    KnownFirmware known;
    std::optional<std::string> in_use;
    {
        std::lock_guard lock(state.mutex);
        port = state.arduino_serial_connection;
        known = state.flashed_firmware_version;
        in_use = state.arduino_serial_portname;
    }
    if (!port) {
        check_arduino_connection(firmware, "auto_scan");
    } else if (!matches(known, expected_version(firmware))) {
        // Checking the open board again, not whichever board a fresh scan
        // ranks first: the check stops the reader, which forgets the name.
        check_arduino_connection(firmware, in_use ? in_use : "auto_scan");
    }
    {
        // Read again because the check may have replaced the port, cleared it or changed the
        // version.
        std::lock_guard lock(state.mutex);
        port = state.arduino_serial_connection;
        known = state.flashed_firmware_version;
    }
    if (port && is_known(known)) port->write("s\n");
}

// Text "12" is sent as "o12" and a line feed; with no port open the message is dropped.
void handle_output_message(const std::string& text) {
    if (const auto port = current_port()) port->write("o" + text + "\n");
}

// Runs until a stop request or until attempts reaches retries. Losing the port counts as one
// attempt and each failed open as another, so with 5 retries a lost board gets four failed opens
// before the loop gives up. A successful open sets the count back to zero.
void arduino_connect(const std::optional<std::string>& port_name, int baud, int retries) {
    auto& state = agent_state();
    const StopSignal& stop = state.stop_arduino_thread_event;
    const std::string name = port_name.value_or("");
    int attempts = 0;
    std::string pending;  // bytes of a line still waiting for its line feed

    while (attempts < retries && !stop.is_raised()) {
        // Fetched anew each round: the first round normally finds the port the handshake left, and
        // after a loss the empty pointer leads to the reopen.
        std::shared_ptr<SerialPort> port = current_port();
        if (!port) {
            try {
                port = SerialPort::open(name, baud, std::nullopt);
            } catch (const std::exception& e) {
                log_warning("Could not connect to Arduino on " + name + ": " + e.what());
                ++attempts;
                stop.wait_for(state.timings.retry_wait);
                continue;
            }
            {
                std::lock_guard lock(state.mutex);
                state.arduino_serial_connection = port;
            }
            log_debug("Reconnected to Arduino on " + name + " at " + std::to_string(baud) +
                      " baud.");
            attempts = 0;
            pending.clear();
            // Stopped while settling, the loop ends with attempts at zero, so no failure is
            // reported.
            if (stop.wait_for(state.timings.settle)) break;
            send_status("connected");
            // The version survives a lost connection and is not asked for again here, so a board
            // already accepted is reported as flashed straight away.
            bool known = false;
            {
                std::lock_guard lock(state.mutex);
                known = is_known(state.flashed_firmware_version);
            }
            if (known) send_status("flashed");
        }

        try {
            // False means there is nothing to read yet; going round again tests the stop signal
            // and fetches the port.
            if (!port->wait_readable(stop)) continue;
            pending += port->read_available();
            std::size_t start = 0;
            // A read may end in mid-line. With "i1" pending and "0\ni4" read, "i10" is handled and
            // "i4" waits for more. The lines are views into pending, so it is erased only after
            // the loop.
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                handle_line(std::string_view(pending).substr(start, end - start));
            }
            pending.erase(0, start);
            if (pending.size() > max_line_length) {
                log_debug("[ARDUINO] dropping an overlong line without line feed");
                pending.clear();
            }
            keep_pace_with_frontend(stop);
        } catch (const std::exception& e) {
            log_error(std::string("Lost connection to Arduino: ") + e.what());
            send_status("reconnecting");
            port->close();
            {
                std::lock_guard lock(state.mutex);
                // Only the port that failed is removed; a different one stored meanwhile stays in
                // place.
                if (state.arduino_serial_connection == port)
                    state.arduino_serial_connection.reset();
            }
            pending.clear();
            ++attempts;
            stop.wait_for(state.timings.retry_wait);
        }
    }

    // Tells giving up from an ordinary stop, which usually leaves attempts below the limit.
    if (attempts == retries) {
        log_error("Failed to reconnect to Arduino after " + std::to_string(retries) + " attempts.");
        notify_disconnected();
    }
    {
        std::lock_guard lock(state.mutex);
        if (state.arduino_serial_connection) state.arduino_serial_connection->close();
        state.arduino_serial_connection.reset();
        // The name goes too, so a caller that wants the same port after stopping the reader must
        // copy it beforehand.
        state.arduino_serial_portname.reset();
        state.flashed_firmware_version = std::monostate{};
    }
    log_debug("Closing Arduino thread");
}

void arduino_connect_sync() {
    std::optional<std::string> port_name;
    {
        auto& state = agent_state();
        std::lock_guard lock(state.mutex);
        port_name = state.arduino_serial_portname;
    }
    // An exception that left a thread's function would terminate the process, so it ends here and
    // goes to the handler.
    try {
        arduino_connect(port_name, BAUD_RATE, reader_retries);
    } catch (const std::exception& e) {
        custom_thread_handler("board reader", e);
    }
}

}  // namespace quorvane
