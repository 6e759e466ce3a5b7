#pragma once

// The frontend's requests to the board: "check", "run" and "output". They
// run on the request thread, one at a time; what each does in each state of
// the board is the board link's (agent/board/board_link.hpp).

#include <optional>
#include <string>

namespace quorvane {

class BoardLink;

class BoardRequests {
  public:
    explicit BoardRequests(BoardLink& board) : board_(board) {}

    // The connection check: picks the port, opens it, asks the board for its
    // firmware version, says what it found and starts the reader. A check
    // that fails leaves nothing of its attempt open.
    void check_arduino_connection(const std::string& firmware,
                                  const std::optional<std::string>& serial_port = "auto_scan");
    // Starts the program, checking the board first unless it is known to run
    // `firmware`.
    void handle_run_message(const std::string& firmware);
    // Passes text to the board; dropped when no port is open.
    void handle_output_message(const std::string& text);

  private:
    BoardLink& board_;
};

}  // namespace quorvane
