#pragma once

#include <string>

namespace quorvane {

// Whether a port name that came from a frontend may be opened as the board
// port. A web page chooses that name, so it must not be able to make the
// agent open a file, a pipe, or the terminal of someone's shell (which the
// agent would put into raw mode, write to, and relay keystrokes from).
//
// Linux: an existing character device that is no session's controlling
// terminal (whether it is a terminal at all is checked when it is opened,
// without side effects, see SerialPort::open). Windows: a COM port name.
//
struct PortNameCheck {
    enum Verdict { usable, missing, refused } verdict;
    std::string reason;  // for missing and refused: why, as a log text
};
PortNameCheck check_port_name(const std::string& name);

}  // namespace quorvane
