// Prints the serial ports the agent's listing finds, one per line, as
// "device<TAB>description<TAB>manufacturer<TAB>product<TAB>hwid<TAB>vid"
// with "-" for what is absent; run under Wine by the tests.

#include <cstdio>
#include <string>

#include "discovery.hpp"

int main() {
    const auto text = [](const std::optional<std::string>& value) {
        return value ? *value : std::string("-");
    };
    for (const auto& port : quorvane::list_serial_ports()) {
        char vid[8] = "-";
        if (port.vid) std::snprintf(vid, sizeof vid, "%04X", *port.vid);
        std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", port.device.c_str(), text(port.description).c_str(),
                    text(port.manufacturer).c_str(), text(port.product).c_str(),
                    text(port.hwid).c_str(), vid);
    }
    return 0;
}
