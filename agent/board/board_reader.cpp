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

void BoardLink::run_reader() {
    try {
        arduino_connect(port_name(), BAUD_RATE, reader_retries);
    } catch (const std::exception& e) {
        custom_thread_handler("board reader", e);
    }
}

void BoardLink::arduino_connect(const std::optional<std::string>& port_name, int baud,
                                int retries) {
    const StopSignal& stop = stop_arduino_thread_event;
    const std::string name = port_name.value_or("");
    int attempts = 0;
    std::string pending;  // bytes of a line still waiting for its line feed
    std::optional<PortNameCheck> refused;

    while (attempts < retries && !stop.is_raised()) {
        std::shared_ptr<SerialPort> port = current_port();
        if (!port) {
            // The name may lead elsewhere now than when it was checked; what
            // it leads to is judged on opening, and a refusal is final.
            try {
                port = reopen(name, baud);
            } catch (const PortRefused& e) {
                refused = PortNameCheck{PortNameCheck::refused, e.what()};
                break;
            }
            if (!port) {
                ++attempts;
                stop.wait_for(timings_.retry_wait);
                continue;
            }
            attempts = 0;
            pending.clear();
            if (stop.wait_for(timings_.settle)) break;
            send_status("connected");
            if (is_known(firmware())) send_status("flashed");
        }

        try {
            if (!port->wait_readable(stop)) continue;
            relay_available(*port, pending);
            frontend_.wait_until_caught_up(stop);
        } catch (const std::exception& e) {
            log_error(std::string("Lost connection to Arduino: ") + e.what());
            send_status("reconnecting");
            port->close();
            {
                std::lock_guard lock(mutex_);
                if (arduino_serial_connection == port) arduino_serial_connection.reset();
            }
            pending.clear();
            ++attempts;
            stop.wait_for(timings_.retry_wait);
        }
    }

    if (refused) {
        log_refusal(name, *refused);
        if (frontend_.send(
                Feature::reasons, arduino_status_message("disconnected"),
                arduino_status_message("disconnected", refusal_reason(name, *refused))) ==
            FrontendLink::Delivery::closed) {
            log_debug("Could not notify frontend: its connection has closed");
        }
    } else if (attempts == retries) {
        log_error("Failed to reconnect to Arduino after " + std::to_string(retries) + " attempts.");
        const std::string reason = "the board was lost and did not come back after " +
                                   std::to_string(retries) + " attempts";
        if (frontend_.send(Feature::reasons, arduino_status_message("disconnected"),
                           arduino_status_message("disconnected", reason)) ==
            FrontendLink::Delivery::closed) {
            log_debug("Could not notify frontend: its connection has closed");
        }
    }
    close_port();
    {
        std::lock_guard lock(mutex_);
        arduino_serial_portname.reset();
        flashed_firmware_version = std::monostate{};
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
        arduino_serial_connection = port;
    }
    log_debug("Reconnected to Arduino on " + name + " at " + std::to_string(baud) + " baud.");
    return port;
}

// Handles every whole line that has arrived; a partial line waits in
// `pending` for the rest.
void BoardLink::relay_available(SerialPort& port, std::string& pending) {
    pending += port.read_available();
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        handle_line(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
    if (pending.size() > max_line_length) {
        log_debug("[ARDUINO] dropping an overlong line without line feed");
        pending.clear();
    }
}

void BoardLink::handle_line(std::string_view raw) {
    std::string line;
    const BoardLine parsed = parse_board_line(raw, &line);
    if (std::holds_alternative<EmptyLine>(parsed)) return;
    if (log_enabled(LogLevel::debug)) log_debug("[ARDUINO] " + line);
    if (const auto* input = std::get_if<InputEvent>(&parsed)) {
        const std::string message = input_message(input->id, input->value);
        if (log_enabled(LogLevel::debug)) log_debug("[AGENT] " + message);
        frontend_.send(message);
    } else if (const auto* report = std::get_if<StateReport>(&parsed)) {
        frontend_.send(state_message(report->text));
    }
}

}  // namespace quorvane
