#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "files.hpp"

namespace quorvane::testing {

// A board played by the test on the master side of a pseudo-terminal. The
// agent is given `path()`, a symlink that stays put across unplug/plug, as a
// real device name does.
class PtyBoard {
  public:
    PtyBoard();
    ~PtyBoard();
    PtyBoard(const PtyBoard&) = delete;
    PtyBoard& operator=(const PtyBoard&) = delete;

    std::string path() const { return link_.string(); }
    void write(std::string_view bytes);
    // Reads from the agent until `needle` has been seen; returns all read.
    // Empty when the time-out ends first.
    std::string read_until(std::string_view needle,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The device vanishes, as when the cable is pulled.
    void unplug();
    // A new device appears under the same path.
    void plug();

  private:
    void open_pair();

    TempDir dir_{"quorvane-board"};
    std::filesystem::path link_ = dir_ / "board";
    int master_ = -1;
    int slave_keepalive_ = -1;
    std::string received_;
};

}  // namespace quorvane::testing
