#include "board_link.hpp"

#include <filesystem>

#include "logging.hpp"
#include "messages.hpp"

namespace quorvane {

namespace {

constexpr auto CHECK_READ_TIMEOUT = std::chrono::milliseconds(200);

}  // namespace

BoardLink::BoardLink(FrontendLink& frontend, PortLister list_ports, BoardTimings timings)
    : list_ports_(std::move(list_ports)),
      timings_(timings),
      reports_(frontend),
      reader_(record_, reports_, list_ports_, timings_, shutting_down_) {}

BoardLink::~BoardLink() noexcept {
    try {
        close();
    } catch (const std::exception& e) {
        // Nothing is left to tell but the log.
        log_error(std::string("Closing the board link failed: ") + e.what());
    }
}

void BoardLink::interrupt() {
    shutting_down_.raise();
}

void BoardLink::close() {
    stop_reader();
    record_.apply(BoardEvent::closed);
}

// ---- check, run, output ------------------------------------------------------

void BoardLink::check(const std::string& firmware, const std::optional<std::string>& serial_port) {
    stop_reader();
    record_.apply(BoardEvent::check_started);

    // A name the frontend chose, rather than one the system listed, is not
    // even kept unless it looks like a serial port; whatever the name, the
    // device itself is judged once open, below.
    const bool chosen_by_frontend = serial_port && *serial_port != "auto_scan";
    const std::optional<std::string> name = pick_port(serial_port);
    if (chosen_by_frontend) {
        const PortNameCheck name_check = check_port_name(*name);
        if (name_check.verdict != PortNameCheck::usable) {
            // The name is not kept, so it can reach neither the reader nor
            // avrdude. A name that names nothing reads in the log as any
            // port that fails to open.
            record_.set_name(std::nullopt);
            record_.apply(BoardEvent::check_failed);
            reports_.status("disconnected", refusal_reason(*name, name_check));
            log_refusal(*name, name_check);
            return;
        }
    }
    record_.set_name(name);
    if (!name) {
        record_.apply(BoardEvent::check_failed);
        log_warning("No Arduino device found on any serial port.");
        reports_.status("disconnected", NO_BOARD_REASON);
        return;
    }
    check_port(firmware, *name);
}

namespace {

// Closes the port a check opened unless the reader took it over, whichever
// way the check ends; a check that does not end with a verdict failed.
class CheckAttempt {
  public:
    explicit CheckAttempt(BoardRecord& record) : record_(record) {}
    ~CheckAttempt() {
        if (handed_over_) return;
        record_.close_port();
        record_.apply(BoardEvent::check_failed);
    }
    CheckAttempt(const CheckAttempt&) = delete;
    CheckAttempt& operator=(const CheckAttempt&) = delete;
    void handed_over() { handed_over_ = true; }

  private:
    BoardRecord& record_;
    bool handed_over_ = false;
};

}  // namespace

void BoardLink::check_port(const std::string& firmware, const std::string& name) {
    CheckAttempt attempt(record_);
    try {
        open_for_check(name);
    } catch (const PortRefused& e) {
        const PortNameCheck refused{PortNameCheck::refused, e.what()};
        record_.set_name(std::nullopt);
        reports_.status("disconnected", refusal_reason(name, refused));
        log_refusal(name, refused);
        return;
    } catch (const PortInterrupted&) {
        // The agent stops: nothing failed, and the frontend hears of the
        // agent's going, not of a board it would have to look for.
        throw;
    } catch (const BoardAccessDenied& e) {
        reports_.status("disconnected", e.what());
        log_warning("Could not connect to Arduino on " + name + ": " + e.error() + ". " +
                    e.advice());
        return;
    } catch (const std::exception& e) {
        reports_.status("disconnected", e.what());
        log_warning("Could not connect to Arduino on " + name + ": " + e.what());
        return;
    }
    reports_.connected(name);

    record_.set_firmware(std::monostate{});
    const std::shared_ptr<SerialPort> port = record_.port();
    if (!port) throw SerialError("the board port is not open");
    VersionAnswer answer = ask_version(*port, shutting_down_, timings_.poll_pause);
    if (answer.outcome == VersionAnswer::lost) {
        // A board that is gone gets no firmware verdict.
        reports_.status("disconnected",
                        "lost the board while asking for its version: " + answer.error);
        return;
    }

    // An unknown name is a malformed request, found only here.
    const FirmwareVersion expected = expected_version(firmware);
    const FirmwareVerdict verdict = judge_firmware(answer, expected, firmware);
    record_.set_firmware(verdict.verified ? KnownFirmware{answer.version}
                                          : KnownFirmware{std::monostate{}});
    record_.apply(verdict.verified ? BoardEvent::verified : BoardEvent::not_verified);
    reports_.verdict(verdict);
    attempt.handed_over();
    reader_.start(std::move(answer));
}

void BoardLink::run(const std::string& firmware) {
    switch (record_.state()) {
        case BoardState::ready:
            if (matches(record_.firmware(), expected_version(firmware))) break;
            // Verified for another firmware (or known by name only, just
            // flashed): the same board is checked again, not whichever a
            // fresh scan ranks first.
            [[fallthrough]];
        case BoardState::unverified:
        case BoardState::just_flashed:
            // An unknown firmware is malformed before the board is touched.
            (void)expected_version(firmware);
            check(firmware, record_.name().value_or("auto_scan"));
            break;
        case BoardState::no_board:
        case BoardState::reconnecting:
        case BoardState::checking:
        case BoardState::flashing:
            // Nothing open to trust: a check with the automatic scan.
            check(firmware, "auto_scan");
            break;
    }
    if (record_.state() == BoardState::ready) write_to_board("s\n");
}

void BoardLink::output(std::string_view text) {
    write_to_board(output_commands(text));
}

bool BoardLink::write_to_board(std::string_view bytes) {
    const auto port = record_.port();
    if (!port) return false;
    write_logged(*port, bytes);
    return true;
}

// ---- Flashing's use of the port ----------------------------------------------

BoardLink::ReleasedPort BoardLink::let_go_for_flash() {
    stop_reader();
    record_.apply(BoardEvent::flash_started);
    std::optional<std::string> name = record_.name();
    if (!name) {
        name = pick_port("auto_scan");
        record_.set_name(name);
        if (!name) {
            record_.apply(BoardEvent::flash_failed);
            log_warning("No Arduino device found on any serial port.");
            return {std::nullopt, std::string(NO_BOARD_REASON)};
        }
    }
    // avrdude opens the port by name itself, after us: it gets a name for
    // the device judged now that cannot be re-pointed in between.
    std::string program_name;
    const PortNameCheck check = check_port_for_program(*name, program_name);
    if (check.verdict != PortNameCheck::usable) {
        record_.set_name(std::nullopt);
        record_.apply(BoardEvent::flash_failed);
        log_refusal(*name, check);
        return {std::nullopt, refusal_reason(*name, check)};
    }
    return {program_name, {}};
}

void BoardLink::flash_failed() {
    record_.apply(BoardEvent::flash_failed);
}

void BoardLink::resume_after_flash(const std::string& firmware) {
    record_.set_firmware(firmware);
    record_.apply(BoardEvent::flash_succeeded);
    reader_.start({});
}

void BoardLink::frontend_replaced() {
    record_.frontend_replaced();
}

// ---- Parts ---------------------------------------------------------------------

std::optional<std::string> BoardLink::pick_port(const std::optional<std::string>& serial_port) {
    const PortChoice choice =
        choose_port(port_open() ? record_.name() : std::nullopt, serial_port, list_ports_);
    if (!choice.scanned) return choice.port;
    if (!choice.listed_any) {
        log_debug("Serial port enumeration reported no serial ports.");
        return std::nullopt;
    }
    reports_.scan(choice.candidates);
    return choice.port;
}

void BoardLink::stop_reader() {
    reader_.stop();
    record_.close_port();
}

void BoardLink::open_for_check(const std::string& name) {
    // A handle left open by a check that did not finish.
    record_.close_port();
    std::shared_ptr<SerialPort> port;
    try {
        port = SerialPort::open(name, BAUD_RATE, CHECK_READ_TIMEOUT, &shutting_down_);
    } catch (const BoardAccessDenied& e) {
        reports_.access_notice(e.advice());
        throw;
    }
    reports_.access_notice({});
    record_.publish(port);
    remember_identity(name);
    log_debug("Connected to Arduino on " + name + " at " + std::to_string(BAUD_RATE) + " baud.");
    if (shutting_down_.wait_for(timings_.settle)) throw PortInterrupted("interrupted: " + name);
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
    record_.set_identity(std::move(identity));
}

}  // namespace quorvane
