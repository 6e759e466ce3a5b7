#pragma once

// A CDC-ACM board seen through USB/IP: the device side of one connection to
// the kernel's vhci_hcd host controller. It answers enumeration and the ACM
// class requests, carries bulk data both ways and reports DTR rises, the
// signal a real board's reset capacitor turns into a reset.
//
// Single-threaded: the owner feeds it socket bytes and board bytes from one
// poll loop; everything it sends goes out through `send` at once.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace rig {

struct AcmIdentity {
    uint16_t vendor = 0x2341;
    uint16_t product = 0x0043;
    std::string manufacturer = "Arduino (www.arduino.cc)";
    std::string serial = "RIGACM0001";
};

class UsbipAcm {
  public:
    struct Hooks {
        std::function<void(const uint8_t*, size_t)> send;      // to the kernel
        std::function<void(const uint8_t*, size_t)> to_board;  // bulk OUT data
        std::function<void()> dtr_rise;                        // reset the board
    };
    UsbipAcm(AcmIdentity identity, Hooks hooks);

    // Bytes read from the USB/IP socket; complete commands are answered.
    // False on a command this device cannot parse (the connection is then
    // useless).
    bool from_kernel(const uint8_t* data, size_t size);
    // Bytes the board sent; they complete pending bulk IN requests.
    void from_board(const uint8_t* data, size_t size);

  private:
    struct Pending {
        uint32_t seqnum;
        uint32_t length;
    };
    void submit(const uint8_t* header, const uint8_t* payload);
    void unlink(const uint8_t* header);
    void control(uint32_t seqnum, const uint8_t* setup, const uint8_t* payload, uint32_t length);
    void reply(uint32_t seqnum, int32_t status, const uint8_t* data, uint32_t length,
               uint32_t out_length = 0);
    void deliver();
    std::vector<uint8_t> descriptor(uint8_t type, uint8_t index) const;

    AcmIdentity id_;
    Hooks hooks_;
    std::vector<uint8_t> input_;
    std::deque<Pending> bulk_in_;
    std::deque<uint32_t> interrupt_in_;
    std::deque<uint8_t> board_;
    uint8_t line_coding_[7] = {0x80, 0x25, 0, 0, 0, 0, 8};  // 9600 8N1
    bool dtr_ = false;
};

}  // namespace rig
