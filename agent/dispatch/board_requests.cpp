#include "board_requests.hpp"

#include "board_link.hpp"
#include "logging.hpp"
#include "messages.hpp"

namespace quorvane {

namespace {

// Closes the port a check opened unless the reader took it over, whichever
// way the check ends.
class CheckAttempt {
  public:
    explicit CheckAttempt(BoardLink& board) : board_(board) {}
    ~CheckAttempt() {
        if (!handed_over_) board_.abandon_port();
    }
    CheckAttempt(const CheckAttempt&) = delete;
    CheckAttempt& operator=(const CheckAttempt&) = delete;
    void hand_to_reader() {
        board_.start_reader();
        handed_over_ = true;
    }

  private:
    BoardLink& board_;
    bool handed_over_ = false;
};

}  // namespace

void BoardRequests::check_arduino_connection(const std::string& firmware,
                                             const std::optional<std::string>& serial_port) {
    board_.stop_reader();

    // A name the frontend chose, rather than one the system listed, is not
    // even kept unless it looks like a serial port; whatever the name, the
    // device itself is judged once open, below.
    const bool chosen_by_frontend = serial_port && *serial_port != "auto_scan";
    const std::optional<std::string> port_name = board_.pick_port(serial_port);
    if (chosen_by_frontend) {
        const PortNameCheck name_check = check_port_name(*port_name);
        if (name_check.verdict != PortNameCheck::usable) {
            // The name is not kept, so it can reach neither the reader nor
            // avrdude. A name that names nothing reads in the log as any
            // port that fails to open.
            board_.set_port_name(std::nullopt);
            send_board_status(frontend_, "disconnected", refusal_reason(*port_name, name_check));
            log_refusal(*port_name, name_check);
            return;
        }
    }
    board_.set_port_name(port_name);
    if (!port_name) {
        log_warning("No Arduino device found on any serial port.");
        send_board_status(frontend_, "disconnected", no_board_reason);
        return;
    }

    CheckAttempt attempt(board_);
    try {
        board_.open_for_check(*port_name);
    } catch (const PortRefused& e) {
        const PortNameCheck refused{PortNameCheck::refused, e.what()};
        board_.set_port_name(std::nullopt);
        send_board_status(frontend_, "disconnected", refusal_reason(*port_name, refused));
        log_refusal(*port_name, refused);
        return;
    } catch (const BoardAccessDenied& e) {
        send_board_status(frontend_, "disconnected", e.what());
        log_warning("Could not connect to Arduino on " + *port_name + ": " + e.error() + ". " +
                    e.advice());
        return;
    } catch (const std::exception& e) {
        send_board_status(frontend_, "disconnected", e.what());
        log_warning("Could not connect to Arduino on " + *port_name + ": " + e.what());
        return;
    }
    frontend_.send(arduino_connected_message(*port_name));

    board_.forget_firmware();
    const VersionAnswer answer = board_.ask_version();
    if (answer.outcome == VersionAnswer::lost) {
        // A board that is gone gets no firmware verdict.
        send_board_status(frontend_, "disconnected",
                          "lost the board while asking for its version: " + answer.error);
        return;
    }

    const FirmwareVersion expected = expected_version(firmware);
    const FirmwareVerdict verdict = judge_firmware(answer, expected, firmware);
    board_.set_firmware(verdict.verified ? KnownFirmware{answer.version}
                                         : KnownFirmware{std::monostate{}});
    send_board_status(frontend_, verdict.status, verdict.reason);
    attempt.hand_to_reader();
}

void BoardRequests::handle_run_message(const std::string& firmware) {
    if (!board_.port_open()) {
        check_arduino_connection(firmware, "auto_scan");
    } else if (!matches(board_.firmware(), expected_version(firmware))) {
        // Checking the open board again, not whichever board a fresh scan
        // ranks first.
        const std::optional<std::string> in_use = board_.port_name();
        check_arduino_connection(firmware, in_use ? in_use : "auto_scan");
    }
    if (board_.port_open() && is_known(board_.firmware())) board_.write_to_board("s\n");
}

void BoardRequests::handle_output_message(const std::string& text) {
    board_.write_to_board(output_commands(text));
}

}  // namespace quorvane
