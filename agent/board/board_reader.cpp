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

}  // namespace

void BoardLink::run_reader(const StopSignal& stop, std::string pending) {
    ReaderEnd end = ReaderEnd::stopped;
    try {
        end = arduino_connect(stop, port_name().value_or(""), BAUD_RATE, reader_retries,
                              std::move(pending));
    } catch (const std::exception& e) {
        custom_thread_handler("board reader", e);
        // The port is left to the request side, which closes it on stopping.
    }
    std::lock_guard lock(mutex_);
    reader_end_ = end;
}

ReaderEnd BoardLink::arduino_connect(const StopSignal& stop, const std::string& name, int baud,
                                     int retries, std::string first_bytes) {
    int attempts = 0;
    PendingLine pending{std::move(first_bytes)};
    // What came with the version reply is handled before anything is read.
    bool unhandled = !pending.text.empty();

    while (attempts < retries && !stop.is_raised()) {
        std::shared_ptr<SerialPort> port = current_port();
        if (!port) {
            // The name may lead elsewhere now than when it was checked; what
            // it leads to is judged on opening, and a refusal is final.
            try {
                port = reopen(name, baud);
            } catch (const PortRefused& e) {
                report_end(ReaderEnd::refused, name, e.what());
                return ReaderEnd::refused;
            }
            if (!port) {
                ++attempts;
                stop.wait_for(timings_.retry_wait);
                continue;
            }
            attempts = 0;
            pending = {};
            unhandled = false;
            if (stop.wait_for(timings_.settle)) break;
            send_status("connected");
            if (is_known(firmware())) send_status("flashed");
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
            // the dead one.
            port->close();
            {
                std::lock_guard lock(mutex_);
                if (arduino_serial_connection_ == port) arduino_serial_connection_.reset();
            }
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

std::shared_ptr<SerialPort> BoardLink::reopen(const std::string& name, int baud) {
    std::shared_ptr<SerialPort> port;
    try {
        port = SerialPort::open(name, baud, std::nullopt, &shutting_down_);
    } catch (const PortRefused&) {
        throw;
    } catch (const std::exception& e) {
        log_warning("Could not connect to Arduino on " + name + ": " + e.what());
        return nullptr;
    }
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
    for (std::size_t end; (end = pending.text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        if (pending.dropping) {
            pending.dropping = false;
            continue;
        }
        handle_line(std::string_view(pending.text).substr(start, end - start));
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
    }
}

}  // namespace quorvane
