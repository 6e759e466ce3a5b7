/*
 * Turns the text of a Windows USB instance id and location path into vendor and product numbers, a
 * serial, and a hub-and-port position, then prints them as one hardware-id line. Both parsers cut
 * their input with split and read digits through number. Malformed text gives an empty optional,
 * not an exception. The two results meet only in usb_hwid_text, and nothing is shared between
 * calls.
 */
#include "usb_instance_id.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <vector>

namespace quorvane {

namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Keeps empty pieces and returns at least one part, so parts[0] exists even for empty input. The
// parts are views and stay valid only as long as the caller's text.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find_first_of(separators);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Succeeds only when the digits fill the whole text: "12x", "" and a value too large for T all
// give nothing.
template <typename T>
std::optional<T> number(std::string_view digits, int base) {
    T value{};
    const auto* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
    if (digits.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// The value of "NAME_value" among `fields`, e.g. VID_2341.
std::optional<std::string_view> field(const std::vector<std::string_view>& fields,
                                      std::string_view name) {
    for (const auto f : fields) {
        // The size test demands at least one character after the underscore, so "VID_" is no
        // match. Only the field is upper-cased, so name must be given in capitals.
        if (f.size() > name.size() + 1 && upper(f.substr(0, name.size())) == name &&
            f[name.size()] == '_') {
            return f.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<UsbInstanceId> parse_usb_instance_id(std::string_view instance_id) {
    const auto parts = split(instance_id, "\\");
    if (parts.size() < 2) return std::nullopt;
    const std::string bus = upper(parts[0]);
    const bool ftdi = bus == "FTDIBUS";
    if (bus != "USB" && !ftdi) return std::nullopt;

    const auto fields = split(parts[1], ftdi ? "+" : "&");
    const auto vid = field(fields, "VID");
    const auto pid = field(fields, "PID");
    if (!vid || !pid) return std::nullopt;
    UsbInstanceId id;
    // At most four hex digits are taken, so the value fits 16 bits: "2341" becomes 0x2341.
    const auto vid_value = number<std::uint16_t>(vid->substr(0, 4), 16);
    const auto pid_value = number<std::uint16_t>(pid->substr(0, 4), 16);
    if (!vid_value || !pid_value) return std::nullopt;
    id.vid = *vid_value;
    id.pid = *pid_value;
    if (const auto mi = field(fields, "MI")) id.interface_number = number<int>(*mi, 16);

    // FTDI's driver puts the chip's serial (and channel letter) after the
    // ids; USB devices have it as the instance part.
    if (ftdi && fields.size() > 2 && !fields[2].empty()) {
        id.serial = std::string(fields[2]);
    } else if (!ftdi && parts.size() > 2 && !parts[2].empty() &&
               parts[2].find('&') == std::string_view::npos) {
        id.serial = std::string(parts[2]);
    }
    return id;
}

std::optional<std::string> usb_location(std::string_view location_path) {
    std::optional<std::string> text;
    for (const auto element : split(location_path, "#")) {
        const auto open = element.find('(');
        if (open == std::string_view::npos || element.back() != ')') continue;
        const auto kind = upper(element.substr(0, open));
        // For "USB(2)" open is 3 and the size 6, so one character from index 4 is read. The check
        // for ')' keeps that length from going below zero.
        const auto n = number<int>(element.substr(open + 1, element.size() - open - 2), 10);
        if (!n) continue;
        if (kind == "USBROOT") {
            // A root starts the text afresh, and ports seen before one are skipped.
            // USBROOT(1)#USB(4)#USB(3) grows as "2", "2-4", "2-4.3".
            text = std::to_string(*n + 1);
        } else if (kind == "USB" && text) {
            text->push_back(text->find('-') == std::string::npos ? '-' : '.');
            text->append(std::to_string(*n));
        }
    }
    // Without a dash no port followed the root, so there is no device position to report.
    if (!text || text->find('-') == std::string::npos) return std::nullopt;
    return text;
}

std::string usb_hwid_text(const UsbInstanceId& id, const std::optional<std::string>& location) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04X:%04X", id.vid, id.pid);
    std::string text = std::string("USB VID:PID=") + ids;
    if (id.serial) text += " SER=" + *id.serial;
    if (location) {
        text += " LOCATION=" + *location;
        // The interface is printed only behind a location, as in "1-1.2:1.0".
        if (id.interface_number) text += ":1." + std::to_string(*id.interface_number);
    }
    return text;
}

}  // namespace quorvane
