#pragma once

// What the board link tells the frontend, and the launcher, in one place:
// the board's statuses, its lines turned into "input" and "state" messages,
// the scan's candidates, and the notice that the board may not be opened.
//
// Called from the request thread and the reader alike; the frontend link is
// safe to share, and the access notice is the request thread's alone.

#include <string>
#include <string_view>
#include <vector>

#include "frontend_link.hpp"
#include "port_names.hpp"
#include "version_handshake.hpp"

namespace quorvane {

class BoardReports {
  public:
    explicit BoardReports(FrontendLink& frontend) : frontend_(frontend) {}

    void scan(const std::vector<std::string>& candidates);
    // "connected" with the port's name: a check opened it, or the reader
    // found the board again under another name.
    void connected(const std::string& port);
    // "connected" alone: the reader reopened the port under its name.
    void reopened();
    void verdict(const FirmwareVerdict& verdict);
    // "reconnecting", "disconnected" and the like, with a reason for
    // frontends that ask.
    void status(std::string_view status, std::string_view reason = {});
    // The reader gave up: "disconnected", to a frontend that may be gone.
    void gave_up(const std::string& reason);
    // One line from the board, without its line feed.
    void board_line(std::string_view raw);

    // The notice that the board may not be opened, with what to do; empty
    // clears it. Told once per change: a frontend that checks again and
    // again must not flood the launcher (request thread only).
    void access_notice(const std::string& advice);

    FrontendLink& frontend() { return frontend_; }

  private:
    FrontendLink& frontend_;
    std::string access_notice_;
};

// Why a port the frontend named, or one a reopen found, is not used: the
// reason sent with "disconnected", and its log record.
std::string refusal_reason(const std::string& name, const PortNameCheck& check);
void log_refusal(const std::string& name, const PortNameCheck& check);

}  // namespace quorvane
