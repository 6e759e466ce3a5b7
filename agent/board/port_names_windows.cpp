#include <cctype>
#include <string_view>

#include "port_names.hpp"

namespace quorvane {

namespace {

bool is_com_name(const std::string& name) {
    // "COM3", or the device-namespace form "\\.\COM12" that ports above 9 need.
    std::string_view rest = name;
    if (rest.rfind("\\\\.\\", 0) == 0) rest.remove_prefix(4);
    const bool com = rest.size() > 3 && (rest[0] == 'C' || rest[0] == 'c') &&
                     (rest[1] == 'O' || rest[1] == 'o') && (rest[2] == 'M' || rest[2] == 'm');
    if (!com) return false;
    rest.remove_prefix(3);
    if (rest.size() > 3 || rest[0] == '0') return false;
    for (const char c : rest) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

// A COM name that names no port simply fails to open, like an unplugged
// board; it is still a name avrdude can be given safely.
PortNameCheck check_port_name(const std::string& name) {
    if (has_control_characters(name)) return {PortNameCheck::refused, control_characters_reason};
    if (is_com_name(name)) return {PortNameCheck::usable, {}};
    return {PortNameCheck::refused, "not a COM port name"};
}

// The port kept for a flash is a COM name checked above or one the system
// listed; avrdude is given it as it is.
PortNameCheck check_port_for_program(const std::string& name, std::string& program_name) {
    if (has_control_characters(name)) return {PortNameCheck::refused, control_characters_reason};
    program_name = name;
    return {PortNameCheck::usable, {}};
}

}  // namespace quorvane
