#pragma once

// What the request thread and the board reader share of the board, behind
// one mutex: the open port, its name, who the board is, what it runs, and
// the link's state. Every member takes the mutex only for the field it
// reads or writes: never across a wait, a board read or write, a send to
// the frontend or a join. The SerialPort is itself safe to share: copy the
// pointer, then use it without the lock; close() on it from any thread
// wakes a reader waiting on it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "board_protocol.hpp"
#include "board_state.hpp"
#include "discovery.hpp"
#include "serial_port.hpp"

namespace quorvane {

class BoardRecord {
  public:
    std::shared_ptr<SerialPort> port() const;
    // The port now open, for "output" and "run" to write to.
    void publish(std::shared_ptr<SerialPort> port);
    // Closes the port, if open, and forgets the handle (not the name).
    void close_port();
    // Closes `lost` and forgets it, if it is still the one published.
    void drop(const std::shared_ptr<SerialPort>& lost);

    std::optional<std::string> name() const;
    void set_name(std::optional<std::string> name);
    std::optional<UsbIdentity> identity() const;
    void set_identity(std::optional<UsbIdentity> identity);
    KnownFirmware firmware() const;
    void set_firmware(KnownFirmware known);

    BoardState state() const;
    // Moves the state on (see board_state.hpp); returns the new one.
    BoardState apply(BoardEvent event);
    // A newer frontend connected: it starts with nothing known of the
    // firmware, unless the reopen after a flash is under way, which is to
    // confirm the firmware just written to whoever is current by then.
    void frontend_replaced();
    // The board is gone for good: nothing of it is kept.
    void forget_board(BoardEvent why);

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<SerialPort> arduino_serial_connection_;
    std::optional<std::string> arduino_serial_portname_;
    std::optional<UsbIdentity> identity_;
    KnownFirmware flashed_firmware_version_;
    BoardState state_ = BoardState::no_board;
};

}  // namespace quorvane
