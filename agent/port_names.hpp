#pragma once

#include <optional>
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
// Returns why the name is refused, or nothing when it may be used.
std::optional<std::string> refuse_port_name(const std::string& name);

}  // namespace quorvane
