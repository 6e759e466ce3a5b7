#include "board_link.hpp"

#include <thread>

#include "logging.hpp"
#include "messages.hpp"
#include "port_names.hpp"

namespace quorvane {

namespace {

constexpr int version_polls = 15;

std::string describe(const FirmwareVersion& version) {
    std::string text;
    for (const auto part : version) text += (text.empty() ? "" : ".") + std::to_string(part);
    return text;
}
constexpr auto check_read_timeout = std::chrono::milliseconds(200);

}  // namespace

void custom_thread_handler(std::string_view thread_name, const std::exception& error) {
    log_error("Global handler caught error in " + std::string(thread_name) + ": " + error.what());
}

BoardLink::BoardLink(FrontendLink& frontend, PortLister list_ports, BoardTimings timings)
    : frontend_(frontend), list_ports_(std::move(list_ports)), timings_(timings) {}

BoardLink::~BoardLink() {
    close();
}

void BoardLink::interrupt() {
    shutting_down_.raise();
}

// ---- Request handlers -------------------------------------------------------

void BoardLink::check_arduino_connection(const std::string& firmware,
                                         const std::optional<std::string>& serial_port) {
    if (current_port() || reader_running()) stop_reader();

    // A name the frontend chose, rather than one the system listed or the
    // one already open, is not even kept unless it looks like a serial port;
    // whatever the name, the device itself is judged once open, below.
    const bool chosen_by_frontend = !port_open() && serial_port && *serial_port != "auto_scan";
    const std::optional<std::string> port_name = scan_serial_ports(serial_port);
    if (chosen_by_frontend) {
        const PortNameCheck name_check = check_port_name(*port_name);
        if (name_check.verdict != PortNameCheck::usable) {
            refuse_port(*port_name, name_check);
            return;
        }
    }
    set_port_name(port_name);
    if (!port_name) {
        log_warning("No Arduino device found on any serial port.");
        send_status("disconnected", no_board_reason);
        return;
    }

    // A handle left open by a check that failed after opening the port.
    close_port();
    std::shared_ptr<SerialPort> port;
    try {
        port = SerialPort::open(*port_name, BAUD_RATE, check_read_timeout, &shutting_down_);
    } catch (const PortRefused& e) {
        refuse_port(*port_name, {PortNameCheck::refused, e.what()});
        return;
    } catch (const std::exception& e) {
        send_status("disconnected", e.what());
        log_warning("Could not connect to Arduino on " + *port_name + ": " + e.what());
        return;
    }
    {
        std::lock_guard lock(mutex_);
        arduino_serial_connection = port;
    }
    log_debug("Connected to Arduino on " + *port_name + " at " + std::to_string(BAUD_RATE) +
              " baud.");
    if (shutting_down_.wait_for(timings_.settle))
        throw PortInterrupted("interrupted: " + *port_name);
    frontend_.send(arduino_connected_message(*port_name));

    port->write("v\n");
    forget_firmware();
    const std::optional<FirmwareVersion> version = poll_version(*port);

    const FirmwareVersion expected = expected_version(firmware);
    const bool match = version && *version == expected;
    {
        std::lock_guard lock(mutex_);
        flashed_firmware_version =
            match ? KnownFirmware{*version} : KnownFirmware{std::monostate{}};
    }
    if (match) {
        send_status("flashed");
    } else if (version) {
        send_status("wrong_firmware", "the board runs firmware version " + describe(*version) +
                                          ", expected " + describe(expected) + " for " + firmware);
    } else {
        send_status("wrong_firmware",
                    "the board did not answer the version request: it runs other firmware "
                    "(flash " +
                        firmware + " to use it)");
    }
    start_reader();
}

void BoardLink::handle_run_message(const std::string& firmware) {
    if (!port_open()) {
        check_arduino_connection(firmware, "auto_scan");
    } else if (!matches(this->firmware(), expected_version(firmware))) {
        // Checking the open board again, not whichever board a fresh scan
        // ranks first: the check stops the reader, which forgets the name.
        const std::optional<std::string> in_use = port_name();
        check_arduino_connection(firmware, in_use ? in_use : "auto_scan");
    }
    std::shared_ptr<SerialPort> port;
    KnownFirmware known;
    {
        std::lock_guard lock(mutex_);
        port = arduino_serial_connection;
        known = flashed_firmware_version;
    }
    if (port && is_known(known)) port->write("s\n");
}

void BoardLink::handle_output_message(const std::string& text) {
    if (const auto port = current_port()) port->write(output_commands(text));
}

std::optional<std::string> BoardLink::scan_serial_ports(
    const std::optional<std::string>& serial_port) {
    {
        std::lock_guard lock(mutex_);
        if (arduino_serial_connection) return arduino_serial_portname;
    }
    if (serial_port != "auto_scan") return serial_port;

    const std::vector<PortInfo> ports = list_ports_();
    if (ports.empty()) {
        log_debug("Serial port enumeration reported no serial ports.");
        return std::nullopt;
    }
    const std::vector<std::string> candidates = rank_ports(ports);
    if (log_enabled(LogLevel::debug)) {
        std::string list;
        for (const auto& name : candidates) list += (list.empty() ? "" : ", ") + name;
        log_debug("Candidate serial ports: [" + list + "]");
    }
    frontend_.send(serial_scan_message(candidates));
    if (candidates.empty()) return std::nullopt;
    return candidates.front();
}

// ---- Flashing's use of the port ---------------------------------------------

BoardLink::ReleasedPort BoardLink::release_port() {
    const std::optional<std::string> in_use = port_name();
    stop_reader();
    close_port();
    // The reader forgets the name on its way out.
    if (!port_name()) set_port_name(in_use);
    std::optional<std::string> name = port_name();
    if (!name) {
        name = scan_serial_ports("auto_scan");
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
    {
        std::lock_guard lock(mutex_);
        flashed_firmware_version = firmware;
    }
    start_reader();
}

// ---- The reader, seen from the request thread -------------------------------

void BoardLink::start_reader() {
    stop_arduino_thread_event.lower();
    arduino_thread = std::thread([this] { run_reader(); });
}

void BoardLink::stop_reader() {
    stop_arduino_thread_event.raise();
    frontend_.interrupt_waits();
    if (arduino_thread.joinable()) arduino_thread.join();
}

bool BoardLink::reader_running() const {
    return arduino_thread.joinable();
}

void BoardLink::close() {
    stop_reader();
    close_port();
}

// ---- Fields -----------------------------------------------------------------

std::optional<std::string> BoardLink::port_name() const {
    std::lock_guard lock(mutex_);
    return arduino_serial_portname;
}

bool BoardLink::port_open() const {
    return current_port() != nullptr;
}

KnownFirmware BoardLink::firmware() const {
    std::lock_guard lock(mutex_);
    return flashed_firmware_version;
}

void BoardLink::forget_firmware() {
    std::lock_guard lock(mutex_);
    flashed_firmware_version = std::monostate{};
}

void BoardLink::set_port_name(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    arduino_serial_portname = std::move(name);
}

std::shared_ptr<SerialPort> BoardLink::current_port() const {
    std::lock_guard lock(mutex_);
    return arduino_serial_connection;
}

void BoardLink::close_port() {
    std::shared_ptr<SerialPort> port;
    {
        std::lock_guard lock(mutex_);
        port = std::move(arduino_serial_connection);
        arduino_serial_connection.reset();
    }
    if (port) port->close();
}

// The name is not kept, so it can reach neither the reader nor avrdude. A
// name that names nothing reads in the log as any port that fails to open.
void BoardLink::refuse_port(const std::string& name, const PortNameCheck& check) {
    set_port_name(std::nullopt);
    send_status("disconnected", refusal_reason(name, check));
    log_refusal(name, check);
}

std::string BoardLink::refusal_reason(const std::string& name, const PortNameCheck& check) {
    if (check.verdict == PortNameCheck::missing) return check.reason;
    return "refused to use " + name + " as the board port: " + check.reason;
}

void BoardLink::log_refusal(const std::string& name, const PortNameCheck& check) {
    if (check.verdict == PortNameCheck::missing) {
        log_warning("Could not connect to Arduino on " + name + ": " + check.reason);
    } else {
        log_warning("Refusing to use " + name + " as the board port: " + check.reason);
    }
}

void BoardLink::send_status(std::string_view status, std::string_view reason) {
    if (reason.empty()) {
        frontend_.send(arduino_status_message(status));
    } else {
        frontend_.send(Feature::reasons, arduino_status_message(status),
                       arduino_status_message(status, reason));
    }
}

// Every poll counts, whether bytes were waiting or not; a port that fails
// ends the polling and the check goes on without a version.
std::optional<FirmwareVersion> BoardLink::poll_version(SerialPort& port) {
    for (int poll = 0; poll < version_polls; ++poll) {
        try {
            if (port.in_waiting() >= 5) {
                const std::string reply = port.read(5);
                if (reply.size() == 5) {
                    log_debug("[ARDUINO] " + describe_version_reply(reply));
                    if (auto version = version_from_reply(reply)) return version;
                }
            }
        } catch (const std::exception& e) {
            log_error(std::string("Lost connection to Arduino: ") + e.what());
            send_status("disconnected",
                        std::string("lost the board while asking for its version: ") + e.what());
            return std::nullopt;
        }
        if (shutting_down_.wait_for(timings_.poll_pause)) throw PortInterrupted("interrupted");
    }
    return std::nullopt;
}

}  // namespace quorvane
