#pragma once

// The virtual board's control channel: command lines go to its standard
// input; reply lines and "event ..." lines come from its standard output.
#include <chrono>
#include <optional>
#include <string>

namespace quorvane::testing {

class VboardControl {
  public:
    // Takes over both descriptors.
    VboardControl(int to_board, int from_board);
    ~VboardControl();
    VboardControl(const VboardControl&) = delete;
    VboardControl& operator=(const VboardControl&) = delete;

    // One command's reply line ("ok ..." or "error ..."), events skipped;
    // none when the board is gone or has not answered within `timeout`.
    std::optional<std::string> command(const std::string& line,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Repeats `line` until its reply equals `want` or `timeout` runs out;
    // the last reply.
    std::optional<std::string> await_reply(const std::string& line, const std::string& want,
                                           std::chrono::milliseconds timeout);
    // The next output line, events included; none at the time-out or when
    // the output ends.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Ends the board's input; a board that takes commands only there quits.
    void close_input();

  private:
    int to_board_ = -1;
    int from_board_ = -1;
    std::string pending_;
};

}  // namespace quorvane::testing
