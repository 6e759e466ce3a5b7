/*
 * Turns one line of control text into an action on the virtual board and exactly one reply line.
 * run_command splits the line into words, then either reads the module's state or acts through the
 * Station, whose methods keep board power and serial port in step and report changes through its
 * event callback. Exceptions derived from std::exception that are raised on the way become "error"
 * replies, so a bad command does not end the caller's loop.
 */
#include "commands.hpp"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace vboard {

const char* const HELP_TEXT =
    "commands: press K | release K (K = 0..7) | display | segments | leds | status | port |"
    " unplug | plug | reset | quit | help";

const char* const COMMANDS_TEXT =
    "Control commands, one a line, each answered by one line \"ok ...\" or \"error ...\":\n"
    "  press K, release K  hold key K (0..7) down, let it go\n"
    "  display             the eight digits as a person reads them, between bars\n"
    "  segments            the eight digits' segment bytes in hex\n"
    "  leds                the eight LEDs, 1 for lit\n"
    "  status              core state, resets so far, display, brightness, port and peer\n"
    "  port                the serial port's path, or none while unplugged\n"
    "  unplug, plug        the USB cable: the port and the power go, come back\n"
    "  reset               a pulse on the reset pin, as DTR gives through a real board's\n"
    "                      capacitor (the board also resets whenever its port is opened)\n"
    "  quit                end the board\n"
    "  help                these commands in one line\n"
    "Lines \"event ...\" on standard output tell what happened meanwhile.\n";

// Plugging twice does nothing, so a repeated call neither restarts a running board nor sends a
// second event.
void Station::plug() {
    if (port.plugged()) return;
    port.plug();
    board.power_on();  // USB brings power and the serial port together
    event("port " + port.path());
}

void Station::unplug() {
    if (!port.plugged()) return;
    port.unplug();
    board.power_off();
    event("unplugged");
}

// An unpowered board ignores the reset, yet the event is sent regardless, which is why the reset
// command checks for power first.
void Station::reset(const char* why) {
    board.external_reset();
    event(std::string("reset ") + why);
}

namespace {

std::string hex_bytes(const std::array<uint8_t, 8>& bytes) {
    std::string out;
    char text[4];
    for (uint8_t b : bytes) {
        std::snprintf(text, sizeof text, "%02x", b);
        if (!out.empty()) out += ' ';
        out += text;
    }
    return out;
}

// LED 0 comes first, so the text reads in reverse of binary notation: 0x05 gives "10100000".
std::string led_bits(uint8_t leds) {
    std::string out;
    for (int i = 0; i < 8; i++) out += (leds >> i) & 1 ? '1' : '0';
    return out;
}

int parse_key(std::istringstream& args) {
    std::string word, extra;
    // The second extraction has to fail: "press" and "press 3 4" are both refused.
    if (!(args >> word) || args >> extra)
        throw std::invalid_argument("expects one key number 0..7");
    // Checking the length first refuses "10", which would otherwise pass as key 1.
    if (word.size() != 1 || word[0] < '0' || word[0] > '7') {
        throw std::invalid_argument("key must be 0..7");
    }
    return word[0] - '0';
}

}  // namespace

std::string run_command(Station& s, const std::string& line) {
    std::istringstream args(line);
    std::string cmd;
    args >> cmd;
    try {
        const Tm1638Model& m = s.board.module();
        if (cmd == "press" || cmd == "release") {
            // Parsing throws before any key changes; "press 9" ends as "error press: key must be
            // 0..7".
            const int key = parse_key(args);
            s.board.set_key(key, cmd == "press");
            return "ok";
        }
        std::string extra;
        // Press and release have already returned, so a further word is an error for whatever
        // remains, even an unknown command.
        if (args >> extra) return "error " + cmd + " takes no arguments";
        if (cmd == "display") {
            // What a person sees: nothing while the display is switched off.
            return "ok |" +
                   segments_to_text(m.display_on() ? m.segments() : std::array<uint8_t, 8>{}) + "|";
        }
        // Unlike display and leds, this shows the stored bytes even while the display is off.
        if (cmd == "segments") return "ok " + hex_bytes(m.segments());
        if (cmd == "leds") return "ok " + led_bits(m.display_on() ? m.leds() : 0);
        if (cmd == "status") {
            return "ok " + s.board.describe() + " display=" + (m.display_on() ? "on" : "off") +
                   " brightness=" + std::to_string(m.brightness()) +
                   " port=" + (s.port.plugged() ? s.port.path() : "none") +
                   " peer=" + (s.port.data_fd() >= 0 ? "open" : "closed");
        }
        if (cmd == "port") return "ok " + (s.port.plugged() ? s.port.path() : std::string("none"));
        if (cmd == "unplug") {
            s.unplug();
            return "ok";
        }
        if (cmd == "plug") {
            s.plug();
            // If already plugged, this simply answers with the current path.
            return "ok " + s.port.path();
        }
        if (cmd == "reset") {
            if (!s.board.powered()) return "error board is unplugged";
            s.reset("by command");
            return "ok";
        }
        if (cmd == "quit") {
            // Only a flag, so the reply can still be written before the main loop sees it and
            // ends.
            s.quit = true;
            return "ok";
        }
        if (cmd == "help") return std::string("ok ") + HELP_TEXT;
        if (cmd.empty()) return "error empty command";
        return "error unknown command " + cmd + "; " + HELP_TEXT;
    } catch (const std::exception& e) {
        return "error " + cmd + ": " + e.what();
    }
}

}  // namespace vboard
