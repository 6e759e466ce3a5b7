/*
 * Ranks the machine's serial ports by how much they resemble an Arduino and settles which one to
 * use. A scan takes its listing from a replaceable lister or from the system, scores each port on
 * its texts and USB vendor id, sorts the results and tells the frontend which ones qualify. An
 * open port or an explicitly named one ends the search first, so nothing is listed or sent in
 * those cases.
 */
#include "discovery.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "logging.hpp"
#include "messages.hpp"
#include "state.hpp"

namespace quorvane {

namespace {

std::mutex lister_mutex;
std::function<std::vector<PortInfo>()> port_lister;

bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const char* word) { return text.find(word) != std::string::npos; });
}

std::vector<PortInfo> current_ports() {
    std::function<std::vector<PortInfo>()> lister;
    {
        // Copied under the lock but called after its release, so a slow lister blocks nobody and
        // one that calls set_port_lister() does not deadlock.
        std::lock_guard lock(lister_mutex);
        lister = port_lister;
    }
    return lister ? lister() : list_serial_ports();
}

}  // namespace

void set_port_lister(std::function<std::vector<PortInfo>()> lister) {
    std::lock_guard lock(lister_mutex);
    port_lister = std::move(lister);
}

int port_score(const PortInfo& port) {
    std::string text;
    for (const auto* part : {&port.description, &port.manufacturer, &port.product, &port.hwid}) {
        text += part->value_or("");
        text += ' ';
    }
    text += port.device;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    // Weights add up: vid 0x2341, description "Arduino Uno" and device /dev/ttyACM0, with no other
    // text, give 100 + 200 + 40 = 340.
    int score = 0;
    if (port.vid && std::find(std::begin(arduino_like_vids), std::end(arduino_like_vids),
                              *port.vid) != std::end(arduino_like_vids)) {
        score += 100;
    }
    if (contains_any(text, {"arduino"})) score += 200;
    if (contains_any(text, {"ch340", "wch", "cp210", "ftdi", "usb serial", "usb-serial"}))
        score += 60;
    if (contains_any(text, {"ttyacm", "ttyusb", "usbmodem"})) score += 40;
    if (contains_any(text, {"bluetooth"})) score -= 120;
    // Names such as "usbmodem" contain "modem" too, so "usb" anywhere in the text spares a port
    // this penalty.
    if (contains_any(text, {"modem"}) && !contains_any(text, {"usb"})) score -= 40;
    return score;
}

std::optional<std::string> scan_serial_ports(const std::optional<std::string>& serial_port) {
    auto& state = agent_state();
    {
        std::lock_guard lock(state.mutex);
        if (state.arduino_serial_connection) return state.arduino_serial_portname;
    }
    // An absent name also differs from "auto_scan", so it comes back as nullopt without a scan.
    if (serial_port != "auto_scan") return serial_port;

    const std::vector<PortInfo> ports = current_ports();
    if (ports.empty()) {
        log_debug("Serial port enumeration reported no serial ports.");
        return std::nullopt;
    }

    std::vector<std::pair<int, std::string>> ranked;
    for (const auto& port : ports) ranked.emplace_back(port_score(port), port.device);
    // Highest score first; equal scores fall back to the device name, also descending, so ttyUSB1
    // comes before ttyUSB0.
    std::sort(ranked.begin(), ranked.end(), std::greater<>());

    std::vector<std::string> kept;
    for (const auto& [score, device] : ranked) {
        if (score > 0) kept.push_back(device);
    }
    if (log_enabled(LogLevel::debug)) {
        std::string list;
        for (const auto& name : kept) list += (list.empty() ? "" : ", ") + name;
        log_debug("Candidate serial ports: [" + list + "]");
    }
    // Goes out even when no port scored above zero, with an empty list.
    send_to_frontend(serial_scan_message(kept));
    if (kept.empty()) return std::nullopt;
    return kept.front();
}

}  // namespace quorvane
