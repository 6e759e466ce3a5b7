#include "board_reports.hpp"

#include "agent_reports.hpp"
#include "board_protocol.hpp"
#include "logging.hpp"
#include "messages.hpp"

namespace quorvane {

void BoardReports::scan(const std::vector<std::string>& candidates) {
    if (log_enabled(LogLevel::debug)) {
        std::string list;
        for (const auto& name : candidates) list += (list.empty() ? "" : ", ") + name;
        log_debug("Candidate serial ports: [" + list + "]");
    }
    frontend_.send(serial_scan_message(candidates));
}

void BoardReports::connected(const std::string& port) {
    frontend_.send(arduino_connected_message(port));
}

void BoardReports::reopened() {
    status("connected");
}

void BoardReports::verdict(const FirmwareVerdict& verdict) {
    status(verdict.status, verdict.reason);
}

void BoardReports::status(std::string_view status, std::string_view reason) {
    send_board_status(frontend_, status, reason);
}

void BoardReports::gave_up(const std::string& reason) {
    if (frontend_.send(Feature::reasons, arduino_status_message("disconnected"),
                       arduino_status_message("disconnected", reason)) ==
        FrontendLink::Delivery::closed) {
        log_debug("Could not notify frontend: its connection has closed");
    }
}

void BoardReports::board_line(std::string_view raw) {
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

void BoardReports::access_notice(const std::string& advice) {
    if (advice == access_notice_) return;
    access_notice_ = advice;
    write_notice(NOTICE_BOARD_ACCESS, advice);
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

}  // namespace quorvane
