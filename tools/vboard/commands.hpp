// The control language of the virtual board: one command per line, one
// reply line per command, "ok ..." or "error ...".
#pragma once

#include <functional>
#include <string>

#include "board.hpp"
#include "serial_pty.hpp"

namespace vboard {

struct Station {
    Board& board;
    SerialPty& port;
    std::function<void(const std::string&)> event;  // "event ..." lines for people and logs
    bool quit = false;

    void plug();
    void unplug();
    void reset(const char* why);
};

std::string run_command(Station& station, const std::string& line);

extern const char* const HELP_TEXT;
// The same for --help, one command a line with what it does.
extern const char* const COMMANDS_TEXT;

}  // namespace vboard
