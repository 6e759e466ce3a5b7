#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// Whether a port name may be used as the board port. A web page chooses that
// name, so it must not be able to make the agent open a file, a pipe, or a
// terminal someone works in (which the agent would put into raw mode, write
// to, and relay keystrokes from).
//
// A name is only a hint: what it names can change between any two looks at
// it (a symlink re-pointed), so the device itself is judged once it is open,
// before anything is written to it or changed in its settings; SerialPort::open
// does that at every open. check_port_name() is the cheap look at the name
// before that, which keeps a refused name from being remembered at all.
//
// Linux: a terminal device that is neither the agent's own terminal (/dev/tty),
// a console, the pseudo-terminal multiplexer, nor any session's controlling
// terminal. Windows: a COM port name.
struct PortNameCheck {
    enum Verdict { usable, missing, refused } verdict;
    std::string reason;  // for missing and refused: why, as a log text
};

// Names that hold control characters (a NUL would end the name the system
// sees early) are refused before any system call.
inline bool has_control_characters(std::string_view name) {
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}
inline constexpr const char* control_characters_reason = "the name holds control characters";

PortNameCheck check_port_name(const std::string& name);

// For a program that opens the port by name itself (avrdude): opens the
// device without side effects, judges it as SerialPort::open does, and on
// success sets `program_name` to a name for the same device that nobody
// without privileges can re-point (the canonical path under /dev on Linux).
PortNameCheck check_port_for_program(const std::string& name, std::string& program_name);

}  // namespace quorvane
