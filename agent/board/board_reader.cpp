#include "board_reader.hpp"

#include "logging.hpp"

namespace quorvane {

namespace {

constexpr int READER_RETRIES = 5;
// A board that never ends its line must not grow our memory without bound.
constexpr std::size_t MAX_LINE_LENGTH = 64 * 1024;
// How long a version reply may come after the request's polls gave up.
constexpr auto LATE_REPLY_WINDOW = std::chrono::seconds(1);

}  // namespace

void custom_thread_handler(std::string_view thread_name, const std::exception& error) {
    log_error("Global handler caught error in " + std::string(thread_name) + ": " + error.what());
}

void BoardReader::start(VersionAnswer answer) {
    stop();
    thread_.start([this, pending = pending_after(std::move(answer))](const StopSignal& stop) {
        run(stop, pending);
    });
}

void BoardReader::stop() {
    thread_.request_stop();
    reports_.frontend().interrupt_waits();
    thread_.stop();
}

BoardReader::PendingLine BoardReader::pending_after(VersionAnswer answer) {
    PendingLine pending;
    pending.text = std::move(answer.after);
    if (answer.outcome == VersionAnswer::silent) {
        pending.late_reply_until = std::chrono::steady_clock::now() + LATE_REPLY_WINDOW;
    }
    return pending;
}

void BoardReader::run(const StopSignal& stop, PendingLine pending) {
    try {
        arduino_connect(stop, record_.name().value_or(""), BAUD_RATE, READER_RETRIES,
                        std::move(pending));
    } catch (const PortInterrupted&) {
        // The agent is stopping.
    } catch (const std::exception& e) {
        custom_thread_handler("board reader", e);
        // The port is left to the request side, which closes it on stopping.
    }
}

bool BoardReader::arduino_connect(const StopSignal& stop, std::string name, int baud, int retries,
                                  PendingLine pending) {
    int attempts = 0;
    // What came with the version reply is handled before anything is read.
    bool unhandled = !pending.text.empty();

    while (attempts < retries && !stop.is_raised()) {
        std::shared_ptr<SerialPort> port = record_.port();
        if (!port) {
            // The name may lead elsewhere now than when it was checked; what
            // it leads to is judged on opening, and a refusal is final.
            bool followed = false;
            try {
                port = reopen(name, baud, followed);
            } catch (const PortRefused& e) {
                give_up(name, e.what());
                return true;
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
                record_.drop(port);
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
            reports_.frontend().wait_until_caught_up(stop);
        } catch (const std::exception& e) {
            log_error(std::string("Lost connection to Arduino: ") + e.what());
            // Let go of the port before saying so: a request the frontend
            // sends on hearing "reconnecting" must find no port open, not
            // the dead one, and a board plugged back at once must find its
            // name free.
            record_.drop(port);
            port.reset();
            record_.apply(BoardEvent::lost);
            reports_.status("reconnecting");
            pending = {};
            unhandled = false;
            ++attempts;
            stop.wait_for(timings_.retry_wait);
        }
    }

    if (attempts == retries) {
        give_up(name, {});
        return true;
    }
    log_debug("Closing Arduino thread");
    return false;
}

void BoardReader::give_up(const std::string& name, const std::string& refusal) {
    std::string reason;
    if (!refusal.empty()) {
        const PortNameCheck refused{PortNameCheck::refused, refusal};
        log_refusal(name, refused);
        reason = refusal_reason(name, refused);
    } else {
        log_error("Failed to reconnect to Arduino after " + std::to_string(READER_RETRIES) +
                  " attempts.");
        reason = "the board was lost and did not come back after " +
                 std::to_string(READER_RETRIES) + " attempts";
    }
    record_.forget_board(BoardEvent::gave_up);
    reports_.gave_up(reason);
    log_debug("Closing Arduino thread");
}

std::shared_ptr<SerialPort> BoardReader::reopen(std::string& name, int baud, bool& followed) {
    try {
        return open_port(name, baud);
    } catch (const PortRefused&) {
        throw;
    } catch (const std::exception& e) {
        log_warning("Could not connect to Arduino on " + name + ": " + e.what());
    }
    // The name is gone or will not open: the same board may be back under
    // another name, which the kernel gives it while something still holds
    // the old one. Never another board.
    const std::optional<UsbIdentity> identity = record_.identity();
    if (!identity) return nullptr;
    const std::optional<std::string> other = find_same_board(*identity, list_ports_(), name);
    if (!other) return nullptr;
    try {
        auto port = open_port(*other, baud);
        log_info("The board on " + name + " is back as " + *other + ".");
        record_.set_name(*other);
        name = *other;
        followed = true;
        return port;
    } catch (const std::exception& e) {
        log_warning("Could not connect to Arduino on " + *other + ": " + e.what());
        return nullptr;
    }
}

std::shared_ptr<SerialPort> BoardReader::open_port(const std::string& name, int baud) {
    auto port = SerialPort::open(name, baud, std::nullopt, &shutdown_);
    record_.publish(port);
    log_debug("Reconnected to Arduino on " + name + " at " + std::to_string(baud) + " baud.");
    return port;
}

bool BoardReader::verify_reopened(SerialPort& port, const StopSignal& stop, const std::string& name,
                                  bool followed, PendingLine& pending) {
    VersionAnswer answer = ask_version(port, stop, timings_.poll_pause);
    if (answer.outcome == VersionAnswer::lost) return false;
    const KnownFirmware known = record_.firmware();
    if (followed) {
        reports_.connected(name);
    } else {
        reports_.reopened();
    }
    if (!is_known(known)) {
        // Nothing was verified before: there is nothing to confirm.
        record_.apply(BoardEvent::not_verified);
    } else {
        // What the board must answer: the version verified before the loss,
        // or that of the firmware just written to it.
        std::optional<FirmwareVersion> expected;
        std::string firmware;
        if (const auto* version = std::get_if<FirmwareVersion>(&known)) {
            expected = *version;
            firmware = firmware_named(*version);
        } else {
            firmware = std::get<std::string>(known);
            if (const auto it = firmware_version().find(firmware); it != firmware_version().end()) {
                expected = it->second;
            }
        }
        const FirmwareVerdict verdict = judge_firmware(answer, expected, firmware);
        // A firmware known by name stays so once the board confirmed it, so
        // that the first "run" after a flash still checks the board.
        record_.set_firmware(verdict.verified ? known : KnownFirmware{});
        record_.apply(verdict.verified ? BoardEvent::verified : BoardEvent::not_verified);
        reports_.verdict(verdict);
    }
    pending = pending_after(std::move(answer));
    return true;
}

// Handles every whole line that has arrived; a partial line waits in
// `pending` for the rest.
void BoardReader::relay_lines(PendingLine& pending) {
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
            reports_.board_line(std::string_view(pending.text).substr(start, end - start));
        }
        start = end + 1;
    }
    pending.text.erase(0, start);
    if (pending.text.size() > MAX_LINE_LENGTH) {
        if (!pending.dropping) log_debug("[ARDUINO] dropping an overlong line without line feed");
        pending.text.clear();
        pending.dropping = true;
    }
}

}  // namespace quorvane
