// The board reader: the thread that relays the board's lines to the frontend
// and reopens a lost port. Part of BoardLink; see board_link.hpp for the
// threads and locking rules.
#include "board_link.hpp"
#include "logging.hpp"
#include "messages.hpp"

namespace quorvane {

namespace {

constexpr int reader_retries = 5;
// A board that never ends its line must not grow our memory without bound.
constexpr std::size_t max_line_length = 64 * 1024;
// How long a version reply may come after the request's polls gave up.
constexpr auto late_reply_window = std::chrono::seconds(1);

// The firmware whose version `version` is, for the reasons a frontend reads;
// empty when none is.
std::string firmware_named(const FirmwareVersion& version) {
    for (const auto& [name, known] : firmware_version()) {
        if (known == version) return name;
    }
    return {};
}

}  // namespace

BoardLink::PendingLine BoardLink::pending_after(VersionAnswer answer) {
    PendingLine pending;
    pending.text = std::move(answer.after);
    if (answer.outcome == VersionAnswer::silent) {
        pending.late_reply_until = std::chrono::steady_clock::now() + late_reply_window;
    }
    return pending;
}

void BoardLink::run_reader(const StopSignal& stop, PendingLine pending) {
    ReaderEnd end = ReaderEnd::stopped;
    try {
        end = arduino_connect(stop, port_name().value_or(""), BAUD_RATE, reader_retries,
                              std::move(pending));
    } catch (const PortInterrupted&) {
        // The agent is stopping.
    } catch (const std::exception& e) {
        custom_thread_handler("board reader", e);
        // The port is left to the request side, which closes it on stopping.
    }
    std::lock_guard lock(mutex_);
    reader_end_ = end;
}

ReaderEnd BoardLink::arduino_connect(const StopSignal& stop, std::string name, int baud,
                                     int retries, PendingLine pending) {
    int attempts = 0;
    // What came with the version reply is handled before anything is read.
    bool unhandled = !pending.text.empty();

    while (attempts < retries && !stop.is_raised()) {
        std::shared_ptr<SerialPort> port = current_port();
        if (!port) {
            // The name may lead elsewhere now than when it was checked; what
            // it leads to is judged on opening, and a refusal is final.
            bool followed = false;
            try {
                port = reopen(name, baud, followed);
            } catch (const PortRefused& e) {
                report_end(ReaderEnd::refused, name, e.what());
                return ReaderEnd::refused;
            }
            if (!port) {
                ++attempts;
                stop.wait_for(timings_.retry_wait);
                continue;
            }
            pending = {};
            unhandled = false;
            if (stop.wait_for(timings_.settle)) break;
            if (!verify_reopened(*port, stop, name, followed, pending)) {
                // Gone again while it settled: still reconnecting, and the
                // frontend has heard nothing that needs taking back.
                drop_lost_port(port);
                port.reset();
                ++attempts;
                stop.wait_for(timings_.retry_wait);
                continue;
            }
            attempts = 0;
            unhandled = !pending.text.empty();
        }

        try {
            if (!unhandled) {
                if (!port->wait_readable(stop)) continue;
                pending.text += port->read_available();
            }
            unhandled = false;
            relay_lines(pending);
            frontend_.wait_until_caught_up(stop);
        } catch (const std::exception& e) {
            log_error(std::string("Lost connection to Arduino: ") + e.what());
            // Let go of the port before saying so: a request the frontend
            // sends on hearing "reconnecting" must find no port open, not
            // the dead one, and a board plugged back at once must find its
            // name free.
            drop_lost_port(port);
            port.reset();
            send_status("reconnecting");
            pending = {};
            unhandled = false;
            ++attempts;
            stop.wait_for(timings_.retry_wait);
        }
    }

    if (attempts == retries) {
        report_end(ReaderEnd::lost, name, {});
        return ReaderEnd::lost;
    }
    log_debug("Closing Arduino thread");
    return ReaderEnd::stopped;
}

void BoardLink::drop_lost_port(const std::shared_ptr<SerialPort>& port) {
    port->close();
    std::lock_guard lock(mutex_);
    if (arduino_serial_connection_ == port) arduino_serial_connection_.reset();
}

bool BoardLink::verify_reopened(SerialPort& port, const StopSignal& stop, const std::string& name,
                                bool followed, PendingLine& pending) {
    VersionAnswer answer = ask_version_on(port, stop);
    if (answer.outcome == VersionAnswer::lost) return false;
    const KnownFirmware known = firmware();
    if (followed) {
        frontend_.send(arduino_connected_message(name));
    } else {
        send_status("connected");
    }
    if (is_known(known)) {
        // What the board must answer: the version verified before the loss,
        // or that of the firmware just written to it.
        std::optional<FirmwareVersion> expected;
        std::string firmware_name;
        if (const auto* version = std::get_if<FirmwareVersion>(&known)) {
            expected = *version;
            firmware_name = firmware_named(*version);
        } else {
            firmware_name = std::get<std::string>(known);
            if (const auto it = firmware_version().find(firmware_name);
                it != firmware_version().end()) {
                expected = it->second;
            }
        }
        const FirmwareVerdict verdict = judge_firmware(answer, expected, firmware_name);
        // A firmware known by name stays so once the board confirmed it, so
        // that the first "run" after a flash still checks the board.
        set_firmware(verdict.verified ? known : KnownFirmware{});
        send_status(verdict.status, verdict.reason);
    }
    pending = pending_after(std::move(answer));
    return true;
}

void BoardLink::report_end(ReaderEnd end, const std::string& name, const std::string& detail) {
    std::string reason;
    if (end == ReaderEnd::refused) {
        const PortNameCheck refused{PortNameCheck::refused, detail};
        log_refusal(name, refused);
        reason = refusal_reason(name, refused);
    } else {
        log_error("Failed to reconnect to Arduino after " + std::to_string(reader_retries) +
                  " attempts.");
        reason = "the board was lost and did not come back after " +
                 std::to_string(reader_retries) + " attempts";
    }
    if (frontend_.send(Feature::reasons, arduino_status_message("disconnected"),
                       arduino_status_message("disconnected", reason)) ==
        FrontendLink::Delivery::closed) {
        log_debug("Could not notify frontend: its connection has closed");
    }
    log_debug("Closing Arduino thread");
}

std::shared_ptr<SerialPort> BoardLink::reopen(std::string& name, int baud, bool& followed) {
    try {
        if (auto port = open_for_reader(name, baud)) return port;
    } catch (const PortRefused&) {
        throw;
    } catch (const std::exception& e) {
        log_warning("Could not connect to Arduino on " + name + ": " + e.what());
    }
    // The name is gone or will not open: the same board may be back under
    // another name, which the kernel gives it while something still holds
    // the old one. Never another board.
    std::optional<UsbIdentity> identity;
    {
        std::lock_guard lock(mutex_);
        identity = board_identity_;
    }
    if (!identity) return nullptr;
    const std::optional<std::string> other = find_same_board(*identity, list_ports_(), name);
    if (!other) return nullptr;
    try {
        auto port = open_for_reader(*other, baud);
        log_info("The board on " + name + " is back as " + *other + ".");
        {
            std::lock_guard lock(mutex_);
            arduino_serial_portname_ = *other;
        }
        name = *other;
        followed = true;
        return port;
    } catch (const std::exception& e) {
        log_warning("Could not connect to Arduino on " + *other + ": " + e.what());
        return nullptr;
    }
}

std::shared_ptr<SerialPort> BoardLink::open_for_reader(const std::string& name, int baud) {
    auto port = SerialPort::open(name, baud, std::nullopt, &shutting_down_);
    {
        std::lock_guard lock(mutex_);
        arduino_serial_connection_ = port;
    }
    log_debug("Reconnected to Arduino on " + name + " at " + std::to_string(baud) + " baud.");
    return port;
}

// Handles every whole line that has arrived; a partial line waits in
// `pending` for the rest.
void BoardLink::relay_lines(PendingLine& pending) {
    std::size_t start = 0;
    for (;;) {
        if (pending.late_reply_until && !pending.dropping) {
            if (std::chrono::steady_clock::now() > *pending.late_reply_until) {
                pending.late_reply_until.reset();
            } else if (start < pending.text.size() && pending.text[start] == 'v') {
                if (pending.text.size() - start < 5) break;  // the rest is on its way
                if (log_enabled(LogLevel::debug)) {
                    log_debug(
                        "[ARDUINO] " +
                        describe_version_reply(std::string_view(pending.text).substr(start, 5)) +
                        " (a late version reply, dropped)");
                }
                start += 5;
                pending.late_reply_until.reset();
                continue;
            }
        }
        const std::size_t end = pending.text.find('\n', start);
        if (end == std::string::npos) break;
        if (pending.dropping) {
            pending.dropping = false;
        } else {
            handle_line(std::string_view(pending.text).substr(start, end - start));
        }
        start = end + 1;
    }
    pending.text.erase(0, start);
    if (pending.text.size() > max_line_length) {
        if (!pending.dropping) log_debug("[ARDUINO] dropping an overlong line without line feed");
        pending.text.clear();
        pending.dropping = true;
    }
}

void BoardLink::handle_line(std::string_view raw) {
    std::string line;
    const BoardLine parsed = parse_board_line(raw, &line);
    if (std::holds_alternative<EmptyLine>(parsed)) return;
    if (log_enabled(LogLevel::debug)) log_debug("[ARDUINO] " + line);
    if (const auto* input = std::get_if<InputEvent>(&parsed)) {
        frontend_.send(input_message(input->id, input->value));
    } else if (const auto* report = std::get_if<StateReport>(&parsed)) {
        frontend_.send(state_message(report->text));
    } else if (const auto* malformed = std::get_if<MalformedLine>(&parsed)) {
        // Line noise or a wrong speed: the board is still there.
        log_debug("[ARDUINO] dropped: " + malformed->reason);
    }
}

}  // namespace quorvane
