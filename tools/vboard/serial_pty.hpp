// The board's USB serial port, played by a pseudo-terminal. Opening the port
// is seen through inotify, so each open can reset the board as DTR would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vboard {

class SerialPty {
  public:
    // link: optional path of a symlink kept pointing at the current port.
    explicit SerialPty(std::string link) : link_(std::move(link)) {}
    ~SerialPty() { unplug(); }
    SerialPty(const SerialPty&) = delete;
    SerialPty& operator=(const SerialPty&) = delete;

    void plug();    // a new pty appears (throws std::runtime_error on failure)
    void unplug();  // the pty and the link vanish; whoever had it open gets EIO
    bool plugged() const { return master_ >= 0; }
    const std::string& path() const { return path_; }

    // Descriptors to wait on: the open watch always, the data side only while
    // someone holds the port open (a closed side would poll as hung up forever).
    int watch_fd() const { return watch_; }
    int data_fd() const { return peer_open_ ? master_ : -1; }

    // Handles pending open and close events; returns how many opens happened.
    int take_opens();
    // Reads what the peer wrote; marks the peer gone on hang-up.
    size_t read(uint8_t* buffer, size_t size);
    // Bytes written while nobody has the port open are dropped, as a USB
    // serial adapter drops them, so a later open never sees stale output.
    void write(uint8_t byte);

  private:
    void refresh_peer();

    std::string link_;
    std::string path_;
    int master_ = -1;
    int watch_ = -1;
    bool peer_open_ = false;
};

}  // namespace vboard
