#pragma once

// The version handshake on an open port: "v", then the 5-byte reply. A check
// and every reopen of the reader ask it the same way.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "board_protocol.hpp"
#include "serial_port.hpp"
#include "stop_signal.hpp"

namespace quorvane {

// What the board said to the version request.
struct VersionAnswer {
    enum Outcome { answered, silent, lost };
    Outcome outcome = silent;
    FirmwareVersion version{};  // when answered
    std::string error;          // when lost
    // What came after the reply, or the start of a line still coming after
    // a silent request: the reader's first bytes.
    std::string after;
};

// Lets go of whatever the board sent before, writes the request and polls
// for the reply, `poll_pause` apart. A board lost meanwhile is an answer
// (`lost`, already logged), never an error; raising `wake` ends the wait
// with PortInterrupted.
VersionAnswer ask_version(SerialPort& port, const StopSignal& wake,
                          std::chrono::milliseconds poll_pause);

// The verdict on an answer, as a check and every reopen give it.
struct FirmwareVerdict {
    std::string_view status;  // "flashed" or "wrong_firmware"
    std::string reason;       // for frontends that ask; empty for "flashed"
    bool verified = false;
};
// `firmware` names what the board should run ("tm1638"; empty when only a
// version is known); `expected` is none for a firmware the agent knows no
// version of.
FirmwareVerdict judge_firmware(const VersionAnswer& answer,
                               const std::optional<FirmwareVersion>& expected,
                               const std::string& firmware);

// Writes and logs what goes to the board.
void write_logged(SerialPort& port, std::string_view bytes);

}  // namespace quorvane
