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
    // What tells one USB device from another across a replug: its product
    // id, the serial number it reports, and where it is plugged in ("1-1.2":
    // the bus, then the port on each hub).
    std::optional<std::uint16_t> pid{};
    std::optional<std::string> serial_number{};
    std::optional<std::string> usb_path{};
};

// The same board under another name: a kernel that still holds the old
// name (something has it open) gives a board plugged back the next one.
// A board is known by its vendor, product and serial number; one without a
// serial number by its vendor and product on the same USB port.
struct UsbIdentity {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> usb_path;
};
// None for a port that is no USB device, or one that cannot be told from
// its like (no serial number and no place).
std::optional<UsbIdentity> usb_identity(const PortInfo& port);
// The one listed port other than `old_device` that is the board `identity`
// names; none when there is none or more than one.
std::optional<std::string> find_same_board(const UsbIdentity& identity,
                                           const std::vector<PortInfo>& ports,
                                           const std::string& old_device);

int port_score(const PortInfo& port);

// Every serial port the system reports, with its USB metadata.
std::vector<PortInfo> list_serial_ports();

// Where the board link gets its listing from: the system's, or a test's.
using PortLister = std::function<std::vector<PortInfo>()>;

// A port with the score the automatic scan gives it.
struct ScoredPort {
    PortInfo port;
    int score = 0;
};

// Every port with its score, in the order the scan weighs them: by score,
// then by device name, both descending. The scan offers only those scoring
// above 0.
std::vector<ScoredPort> score_ports(const std::vector<PortInfo>& ports);

// The device names worth offering, most likely the board first: by score,
// then by name, both descending; ports scoring 0 or less are left out.
std::vector<std::string> rank_ports(const std::vector<PortInfo>& ports);

// Which port a request uses, decided without talking to any port: the one
// already open, else the one the frontend named ("auto_scan" asks for a
// scan, none names no port), else the best candidate of a scan.
struct PortChoice {
    std::optional<std::string> port;
    bool scanned = false;
    // Of a scan: whether the system listed any port at all, and the ranked
    // candidates (which the frontend hears of in "serial_scan" when any
    // port was listed).
    bool listed_any = false;
    std::vector<std::string> candidates;
};
PortChoice choose_port(const std::optional<std::string>& open_port,
                       const std::optional<std::string>& serial_port, const PortLister& list_ports);

}  // namespace quorvane
