/*
 * Lists the serial ports through libserialport and copies what it reports into PortInfo values.
 * Each port gets its name and description, and USB ports also get their ids, texts and serial
 * number. The library gives no stable place for a USB device, so usb_port_path reads that from
 * sysfs. The library's list is freed only after the last port has been copied.
 */
#include <libserialport.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "discovery.hpp"

namespace quorvane {

namespace {

std::optional<std::string> text_of(const char* value) {
    // Null and empty both become absent, so callers have a single case to test.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// The identification text users see for their ports, in the customary
// "USB VID:PID=2341:0043 SER=... LOCATION=..." form for USB devices.
std::optional<std::string> hardware_id(sp_port* port, int vid, int pid) {
    switch (sp_get_port_transport(port)) {
        case SP_TRANSPORT_USB: {
            char ids[32];
            // The masks hold each id to four hex digits, so the text takes 9 characters and its
            // NUL: 9025 and 67 give "2341:0043".
            std::snprintf(ids, sizeof ids, "%04X:%04X", vid & 0xFFFF, pid & 0xFFFF);
            std::string text = std::string("USB VID:PID=") + ids;
            if (const char* serial = sp_get_port_usb_serial(port); serial && *serial) {
                text += std::string(" SER=") + serial;
            }
            int bus = 0, address = 0;
            // This is bus and device address, not the place in usb_path: the address is handed out
            // anew at each plug-in, so it cannot identify a board.
            if (sp_get_port_usb_bus_address(port, &bus, &address) == SP_OK) {
                text += " LOCATION=" + std::to_string(bus) + "-" + std::to_string(address);
            }
            return text;
        }
        case SP_TRANSPORT_BLUETOOTH:
            if (const char* mac = sp_get_port_bluetooth_address(port); mac && *mac) {
                return std::string("BLUETOOTH ") + mac;
            }
            return std::string("BLUETOOTH");
        default:
            return std::nullopt;
    }
}

// Where the device is plugged in, as the kernel names USB ports ("1-1.2"):
// the last such part of the path to the tty's device in sysfs. Linux only;
// elsewhere there is no such path and the port has no place.
std::optional<std::string> usb_port_path(const std::string& device) {
    const std::string tty = std::filesystem::path(device).filename().string();
    std::error_code error;
    // "device" is a symlink, and only its resolved target runs through the USB ports. Passing
    // `error` makes a missing path a plain "no place" instead of an exception.
    const auto real =
        std::filesystem::canonical(std::filesystem::path("/sys/class/tty") / tty / "device", error);
    if (error) return std::nullopt;
    std::optional<std::string> place;
    // For ".../usb1/1-1/1-1.2/1-1.2:1.0", "usb1" fails on its first letter, "1-1" is taken,
    // "1-1.2" replaces it, and the interface "1-1.2:1.0" fails on its colon. The result is
    // "1-1.2", the device itself rather than the hub above it.
    for (const auto& part : real) {
        const std::string name = part.string();
        const auto is_place_char = [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
        };
        if (!name.empty() && std::isdigit(static_cast<unsigned char>(name.front())) &&
            name.find('-') != std::string::npos &&
            std::all_of(name.begin(), name.end(), is_place_char)) {
            place = name;
        }
    }
    return place;
}

}  // namespace

std::vector<PortInfo> list_serial_ports() {
    std::vector<PortInfo> ports;
    sp_port** list = nullptr;
    if (sp_list_ports(&list) != SP_OK || !list) return ports;
    // The list ends with a null pointer; there is no count.
    for (sp_port** it = list; *it; ++it) {
        sp_port* port = *it;
        PortInfo info;
        info.device = sp_get_port_name(port);
        info.description = text_of(sp_get_port_description(port));
        int vid = 0, pid = 0;
        if (sp_get_port_transport(port) == SP_TRANSPORT_USB) {
            info.manufacturer = text_of(sp_get_port_usb_manufacturer(port));
            info.product = text_of(sp_get_port_usb_product(port));
            if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
                info.vid = static_cast<std::uint16_t>(vid);
                info.pid = static_cast<std::uint16_t>(pid);
            }
            info.serial_number = text_of(sp_get_port_usb_serial(port));
            info.usb_path = usb_port_path(info.device);
        }
        info.hwid = hardware_id(port, vid, pid);
        ports.push_back(std::move(info));
    }
    // This frees the ports and the strings they own, which is why every text was copied into
    // `info` first.
    sp_free_port_list(list);
    return ports;
}

}  // namespace quorvane
