#pragma once

// The states of the board link as the protocol guide draws them, and every
// move between them in one table. Pure: no port, no thread.

#include <string_view>

namespace quorvane {

enum class BoardState {
    no_board,      // no port open, no reader
    checking,      // a check opens the port and asks for the version
    ready,         // port open, firmware verified, lines relayed
    unverified,    // port open, lines relayed, firmware not verified
    reconnecting,  // port lost; the reader tries to open it again
    flashing,      // the port is let go and avrdude writes the image
    just_flashed,  // the reader reopens the port after a flash
};

// What moves the board link from one state to another.
enum class BoardEvent {
    check_started,      // a check, or a run that checks
    verified,           // the board answered the version expected
    not_verified,       // another version, none, or none was expected
    check_failed,       // no port, it did not open, or the board went away
    lost,               // the reader lost the port
    gave_up,            // five failed reopens, or a reopen found no board port
    flash_started,      // the image passed its check: the port is let go
    flash_failed,       // avrdude failed, or there is no port
    flash_succeeded,    // avrdude wrote the image
    frontend_replaced,  // a newer frontend connected: the firmware is forgotten
    closed,             // the link is closed (the agent stops)
};

// The state after `event`; an event that means nothing in `state` leaves it
// as it is.
BoardState next_state(BoardState state, BoardEvent event);

// As the guide writes it: "NO BOARD", "JUST FLASHED".
std::string_view state_name(BoardState state);

}  // namespace quorvane
