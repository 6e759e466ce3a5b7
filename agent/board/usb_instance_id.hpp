#pragma once

// Windows names a USB device by its instance id and places it by a location
// path; both are plain text, read here into the "USB VID:PID=... SER=...
// LOCATION=..." form the port listing reports on every system. Kept apart
// from the SetupAPI calls so it is tested on any system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

struct UsbInstanceId {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> serial;
    // The interface number of one function of a composite device (MI_xx).
    std::optional<int> interface_number;
};

// Reads "USB\VID_2341&PID_0043\75735323231351F0F1E1" or the FTDI driver's
// "FTDIBUS\VID_0403+PID_6001+A6008isPA\0000"; nothing for ids of other
// buses. An instance part that Windows made up (it holds '&') is no serial.
std::optional<UsbInstanceId> parse_usb_instance_id(std::string_view instance_id);

// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(2)" -> "1-1.2": the root hub
// counted from 1, then the port on each hub down to the device.
std::optional<std::string> usb_location(std::string_view location_path);

std::string usb_hwid_text(const UsbInstanceId& id, const std::optional<std::string>& location);

}  // namespace quorvane
