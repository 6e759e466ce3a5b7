#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// One serial port as the system reports it; any text may be absent.
struct PortInfo {
    std::string device;
    std::optional<std::string> description;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> hwid;
    std::optional<std::uint16_t> vid;
};

inline constexpr std::uint16_t arduino_like_vids[] = {0x0403, 0x2A03, 0x2341, 0x1A86, 0x10C4};

int port_score(const PortInfo& port);

// Every serial port the system reports, with its USB metadata.
std::vector<PortInfo> list_serial_ports();

// Replaces the system listing (tests); an empty function restores it.
void set_port_lister(std::function<std::vector<PortInfo>()> lister);

// Picks the board port: the open one, the one asked for, or the best
// candidate of a scan, which the frontend hears about in "serial_scan".
std::optional<std::string> scan_serial_ports(const std::optional<std::string>& serial_port);

}  // namespace quorvane
