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
