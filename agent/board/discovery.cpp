/*
 * Guesses which listed serial port is the board, and recognises a board that came back under
 * another name. It works only on PortInfo values, so no port is opened here. In a scan,
 * choose_port calls the lister once and passes the result to rank_ports, which drops the low
 * scores from what score_ports sorted by port_score. Replug matching is separate: usb_identity
 * takes the identity from one listing entry, and find_same_board looks for it in another listing.
 */
#include "discovery.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "board_profile.hpp"

namespace quorvane {

namespace {

bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const char* word) { return text.find(word) != std::string::npos; });
}

}  // namespace

int port_score(const PortInfo& port) {
    // The blank after each part keeps a word from forming across two fields; lower case is needed
    // because the words searched for below are lower case.
    std::string text;
    for (const auto* part : {&port.description, &port.manufacturer, &port.product, &port.hwid}) {
        text += part->value_or("");
        text += ' ';
    }
    text += port.device;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    int score = 0;
    if (port.vid && std::find(BOARD.usb_vids.begin(), BOARD.usb_vids.end(), *port.vid) !=
                        BOARD.usb_vids.end()) {
        score += 100;
    }
    // The rules add up: an "Arduino" on /dev/ttyACM0 with a listed vendor id gets 100 + 200 + 40 =
    // 340.
    if (contains_any(text, {"arduino"})) score += 200;
    if (contains_any(text, {"ch340", "wch", "cp210", "ftdi", "usb serial", "usb-serial"}))
        score += 60;
    if (contains_any(text, {"ttyacm", "ttyusb", "usbmodem"})) score += 40;
    if (contains_any(text, {"bluetooth"})) score -= 120;
    // "usbmodem" also contains "modem"; the "usb" test spares such a port the deduction.
    if (contains_any(text, {"modem"}) && !contains_any(text, {"usb"})) score -= 40;
    return score;
}

std::vector<ScoredPort> score_ports(const std::vector<PortInfo>& ports) {
    std::vector<ScoredPort> scored;
    scored.reserve(ports.size());
    for (const auto& port : ports) scored.push_back({port, port_score(port)});
    std::stable_sort(scored.begin(), scored.end(), [](const ScoredPort& a, const ScoredPort& b) {
        // Names compare as text, so at equal scores COM9 comes before COM10.
        return std::tie(a.score, a.port.device) > std::tie(b.score, b.port.device);
    });
    return scored;
}

std::vector<std::string> rank_ports(const std::vector<PortInfo>& ports) {
    std::vector<std::string> kept;
    for (const auto& [port, score] : score_ports(ports)) {
        if (score > 0) kept.push_back(port.device);
    }
    return kept;
}

std::optional<UsbIdentity> usb_identity(const PortInfo& port) {
    if (!port.vid || !port.pid) return std::nullopt;
    if (!port.serial_number && !port.usb_path) return std::nullopt;
    return UsbIdentity{*port.vid, *port.pid, port.serial_number, port.usb_path};
}

std::optional<std::string> find_same_board(const UsbIdentity& identity,
                                           const std::vector<PortInfo>& ports,
                                           const std::string& old_device) {
    std::optional<std::string> found;
    for (const PortInfo& port : ports) {
        if (port.device == old_device || port.vid != identity.vid || port.pid != identity.pid) {
            continue;
        }
        // A serial number decides alone, so the board may move to another socket. Without one, the
        // path must be present, or two absent paths would compare equal.
        const bool same = identity.serial_number ? port.serial_number == identity.serial_number
                                                 : !port.serial_number && identity.usb_path &&
                                                       port.usb_path == identity.usb_path;
        if (!same) continue;
        // Two candidates: neither is known to be the board.
        if (found) return std::nullopt;
        found = port.device;
    }
    return found;
}

PortChoice choose_port(const std::optional<std::string>& open_port,
                       const std::optional<std::string>& serial_port,
                       const PortLister& list_ports) {
    PortChoice choice;
    // An absent serial_port also differs from "auto_scan", so it returns here with no port and no
    // scan.
    if (open_port || serial_port != "auto_scan") {
        choice.port = open_port ? open_port : serial_port;
        return choice;
    }
    choice.scanned = true;
    const std::vector<PortInfo> ports = list_ports();
    choice.listed_any = !ports.empty();
    if (!choice.listed_any) return choice;
    choice.candidates = rank_ports(ports);
    if (!choice.candidates.empty()) choice.port = choice.candidates.front();
    return choice;
}

}  // namespace quorvane
