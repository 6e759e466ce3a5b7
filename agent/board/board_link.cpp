#include "board_link.hpp"

#include <filesystem>

#include "agent_reports.hpp"
#include "logging.hpp"
#include "messages.hpp"
#include "port_names.hpp"

namespace quorvane {

namespace {

constexpr int version_polls = 15;
constexpr auto check_read_timeout = std::chrono::milliseconds(200);

}  // namespace

void custom_thread_handler(std::string_view thread_name, const std::exception& error) {
    log_error("Global handler caught error in " + std::string(thread_name) + ": " + error.what());
}

std::string refusal_reason(const std::string& name, const PortNameCheck& check) {
    if (check.verdict == PortNameCheck::missing) return check.reason;
    return "refused to use " + name + " as the board port: " + check.reason;
}

void log_refusal(const std::string& name, const PortNameCheck& check) {
    if (check.verdict == PortNameCheck::missing) {
        log_warning("Could not connect to Arduino on " + name + ": " + check.reason);
    } else {
        log_warning("Refusing to use " + name + " as the board port: " + check.reason);
    }
}

FirmwareVerdict judge_firmware(const VersionAnswer& answer,
                               const std::optional<FirmwareVersion>& expected,
                               const std::string& firmware) {
    const std::string wanted = firmware.empty() ? std::string() : " for " + firmware;
    if (answer.outcome != VersionAnswer::answered) {
        return {"wrong_firmware",
                "the board did not answer the version request: it runs other firmware" +
                    (firmware.empty() ? std::string() : " (flash " + firmware + " to use it)"),
                false};
    }
    if (!expected) {
        return {"wrong_firmware",
                "the board runs firmware version " + firmware_version_text(answer.version) +
                    ", and no version is known" + wanted,
                false};
    }
    if (answer.version != *expected) {
        return {"wrong_firmware",
                "the board runs firmware version " + firmware_version_text(answer.version) +
                    ", expected " + firmware_version_text(*expected) + wanted,
                false};
    }
    return {"flashed", {}, true};
}

BoardLink::BoardLink(FrontendLink& frontend, PortLister list_ports, BoardTimings timings)
    : frontend_(frontend), list_ports_(std::move(list_ports)), timings_(timings) {}

BoardLink::~BoardLink() {
    close();
}

void BoardLink::interrupt() {
    shutting_down_.raise();
}

// ---- Choosing and checking the port -----------------------------------------

std::optional<std::string> BoardLink::pick_port(const std::optional<std::string>& serial_port) {
    const PortChoice choice =
        choose_port(port_open() ? port_name() : std::nullopt, serial_port, list_ports_);
    if (!choice.scanned) return choice.port;
    if (!choice.listed_any) {
        log_debug("Serial port enumeration reported no serial ports.");
        return std::nullopt;
    }
    if (log_enabled(LogLevel::debug)) {
        std::string list;
        for (const auto& name : choice.candidates) list += (list.empty() ? "" : ", ") + name;
        log_debug("Candidate serial ports: [" + list + "]");
    }
    frontend_.send(serial_scan_message(choice.candidates));
    return choice.port;
}

void BoardLink::open_for_check(const std::string& name) {
    // A handle left open by a check that did not finish.
    close_port();
    std::shared_ptr<SerialPort> port;
    try {
        port = SerialPort::open(name, BAUD_RATE, check_read_timeout, &shutting_down_);
    } catch (const BoardAccessDenied& e) {
        show_access_notice(e.advice());
        throw;
    }
    show_access_notice({});
    {
        std::lock_guard lock(mutex_);
        arduino_serial_connection_ = port;
    }
    remember_identity(name);
    log_debug("Connected to Arduino on " + name + " at " + std::to_string(BAUD_RATE) + " baud.");
    if (shutting_down_.wait_for(timings_.settle)) throw PortInterrupted("interrupted: " + name);
}

VersionAnswer BoardLink::ask_version() {
    last_answer_ = {};
    const std::shared_ptr<SerialPort> port = current_port();
    if (!port) throw SerialError("the board port is not open");
    last_answer_ = ask_version_on(*port, shutting_down_);
    return last_answer_;
}

VersionAnswer BoardLink::ask_version_on(SerialPort& port, const StopSignal& wake) {
    try {
        // Whatever the board said before the request (a key pressed while
        // the port settled) is no part of the reply.
        const std::string before = read_waiting(port);
        if (!before.empty() && log_enabled(LogLevel::debug)) {
            log_debug("[ARDUINO] " + log_excerpt(before) +
                      " (before the version request, dropped)");
        }
        write_logged(port, "v\n");
    } catch (const PortInterrupted&) {
        throw;
    } catch (const SerialError& e) {
        // A board pulled out while the port settled: the board's fault, told
        // as a lost board, never a failed request.
        log_error(std::string("Lost connection to Arduino: ") + e.what());
        return {VersionAnswer::lost, {}, e.what(), {}};
    }
    return poll_version(port, wake);
}

void BoardLink::remember_identity(const std::string& name) {
    std::optional<UsbIdentity> identity;
    std::error_code error;
    const auto real = std::filesystem::weakly_canonical(std::filesystem::path(name), error);
    for (const PortInfo& info : list_ports_()) {
        std::error_code other_error;
        const bool same =
            info.device == name ||
            (!error && std::filesystem::weakly_canonical(info.device, other_error) == real &&
             !other_error);
        if (same) {
            identity = usb_identity(info);
            break;
        }
    }
    std::lock_guard lock(mutex_);
    board_identity_ = std::move(identity);
}

// Told once per change: a frontend that checks again and again must not
// flood the launcher.
void BoardLink::show_access_notice(const std::string& advice) {
    if (advice == access_notice_) return;
    access_notice_ = advice;
    write_notice(notice_board_access, advice);
}

void BoardLink::abandon_port() {
    close_port();
}

bool BoardLink::write_to_board(std::string_view bytes) {
    const auto port = current_port();
    if (!port) return false;
    write_logged(*port, bytes);
    return true;
}

// ---- Flashing's use of the port ---------------------------------------------

BoardLink::ReleasedPort BoardLink::release_port() {
    stop_reader();
    std::optional<std::string> name = port_name();
    if (!name) {
        name = pick_port("auto_scan");
        set_port_name(name);
        if (!name) {
            log_warning("No Arduino device found on any serial port.");
            return {std::nullopt, std::string(no_board_reason)};
        }
    }
    // avrdude opens the port by name itself, after us: it gets a name for
    // the device judged now that cannot be re-pointed in between.
    std::string program_name;
    const PortNameCheck check = check_port_for_program(*name, program_name);
    if (check.verdict != PortNameCheck::usable) {
        set_port_name(std::nullopt);
        log_refusal(*name, check);
        return {std::nullopt, refusal_reason(*name, check)};
    }
    return {program_name, {}};
}

void BoardLink::resume(const std::string& firmware) {
    set_firmware(firmware);
    start_reader();
}

// ---- The reader, seen from the request thread -------------------------------

void BoardLink::start_reader() {
    end_reader();
    arduino_thread_.start([this, pending = pending_after(std::move(last_answer_))](
                              const StopSignal& stop) { run_reader(stop, pending); });
    last_answer_ = {};
}

void BoardLink::stop_reader() {
    end_reader();
    close_port();
}

void BoardLink::end_reader() {
    arduino_thread_.request_stop();
    frontend_.interrupt_waits();
    arduino_thread_.stop();
    // What the reader's end means is decided here, not by the reader: a
    // board lost for good has no name and no firmware; a reader stopped on
    // request leaves both to whoever stopped it.
    std::lock_guard lock(mutex_);
    if (lost_for_good()) {
        arduino_serial_portname_.reset();
        known_firmware_ = std::monostate{};
    }
    reader_end_.reset();
}

bool BoardLink::reader_started() const {
    return arduino_thread_.started();
}

std::optional<ReaderEnd> BoardLink::reader_end() const {
    std::lock_guard lock(mutex_);
    return reader_end_;
}

void BoardLink::close() {
    stop_reader();
}

// ---- Fields -----------------------------------------------------------------

bool BoardLink::lost_for_good() const {
    return reader_end_ == ReaderEnd::lost || reader_end_ == ReaderEnd::refused;
}

std::optional<std::string> BoardLink::port_name() const {
    std::lock_guard lock(mutex_);
    if (lost_for_good()) return std::nullopt;
    return arduino_serial_portname_;
}

bool BoardLink::port_open() const {
    return current_port() != nullptr;
}

KnownFirmware BoardLink::firmware() const {
    std::lock_guard lock(mutex_);
    if (lost_for_good()) return std::monostate{};
    return known_firmware_;
}

void BoardLink::set_firmware(KnownFirmware known) {
    std::lock_guard lock(mutex_);
    known_firmware_ = std::move(known);
}

void BoardLink::forget_firmware() {
    set_firmware(std::monostate{});
}

void BoardLink::set_port_name(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    arduino_serial_portname_ = std::move(name);
}

std::shared_ptr<SerialPort> BoardLink::current_port() const {
    std::lock_guard lock(mutex_);
    return arduino_serial_connection_;
}

void BoardLink::close_port() {
    std::shared_ptr<SerialPort> port;
    {
        std::lock_guard lock(mutex_);
        port = std::move(arduino_serial_connection_);
        arduino_serial_connection_.reset();
    }
    if (port) port->close();
}

void BoardLink::write_logged(SerialPort& port, std::string_view bytes) {
    if (log_enabled(LogLevel::debug)) log_debug("[AGENT] to the board: " + log_excerpt(bytes));
    port.write(bytes);
}

void BoardLink::send_status(std::string_view status, std::string_view reason) {
    send_board_status(frontend_, status, reason);
}

std::string BoardLink::read_waiting(SerialPort& port) {
    // What was waiting when asked, not whatever a chatty board adds meanwhile.
    const std::size_t waiting = port.in_waiting();
    std::string bytes;
    while (bytes.size() < waiting) {
        const std::string chunk = port.read_available();
        if (chunk.empty()) break;
        bytes += chunk;
    }
    return bytes;
}

// Every poll counts, whether bytes were waiting or not. Lines the board
// finishes before its reply are dropped; what follows the reply is the
// reader's.
VersionAnswer BoardLink::poll_version(SerialPort& port, const StopSignal& wake) {
    std::string received;
    for (int poll = 0; poll < version_polls; ++poll) {
        try {
            received += read_waiting(port);
        } catch (const std::exception& e) {
            log_error(std::string("Lost connection to Arduino: ") + e.what());
            return {VersionAnswer::lost, {}, e.what(), {}};
        }
        if (const auto start = find_version_reply(received)) {
            const std::string_view reply = std::string_view(received).substr(*start, 5);
            log_debug("[ARDUINO] " + describe_version_reply(reply));
            if (const auto version = version_from_reply(reply)) {
                return {VersionAnswer::answered, *version, {}, received.substr(*start + 5)};
            }
        }
        if (wake.wait_for(timings_.poll_pause) || shutting_down_.is_raised()) {
            throw PortInterrupted("interrupted");
        }
    }
    if (!received.empty()) {
        log_debug("[ARDUINO] " + describe_version_reply(received.substr(0, 5)));
    }
    // Whole lines are dropped as before a reply; a line still coming may be
    // the start of a reply that is late.
    const std::size_t last_line_end = received.rfind('\n');
    if (last_line_end != std::string::npos) received.erase(0, last_line_end + 1);
    return {VersionAnswer::silent, {}, {}, std::move(received)};
}

}  // namespace quorvane
