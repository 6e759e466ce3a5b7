/*
 * Turns a byte stream of USB/IP commands into the behaviour of a serial board. Kernel bytes
 * collect in input_ until a command is whole, then go to submit or unlink. Control and bulk OUT
 * requests are answered at once, while IN requests are parked. Parked bulk requests and buffered
 * board bytes meet in deliver, which runs whenever either side gains something, so their order of
 * arrival does not matter. DTR gates the board's side: its bytes are kept only while the line is
 * high.
 */
#include "usbip_acm.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rig {

namespace {

// USB/IP's wire: 48-byte headers, every field big-endian.
constexpr size_t HEADER = 48;
// Header offsets used below: 0 command, 4 sequence number, 12 direction, 16 endpoint, 20 status or
// the request to unlink, 24 length, 32 packet count, 40 the setup packet.
constexpr uint32_t CMD_SUBMIT = 1, CMD_UNLINK = 2, RET_SUBMIT = 3, RET_UNLINK = 4;
constexpr uint32_t DIR_IN = 1;
// Endpoints: 1 interrupt IN (notifications), 2 bulk OUT, 3 bulk IN.
constexpr uint32_t EP_NOTIFY = 1, EP_OUT = 2, EP_IN = 3;
constexpr size_t BOARD_BUFFER = 64 * 1024;

// Each of the high bytes is widened before its shift, so a top byte of 0x80 or more cannot reach
// the sign bit of an int.
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// USB's own fields are little-endian, unlike the USB/IP header around them: bytes 01 03 give
// 0x0301.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void put_le16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Each ASCII character becomes two bytes after a two-byte head, so "RIGACM0001" gives 22 bytes.
// The length must fit one byte, which limits the text to 126 characters.
std::vector<uint8_t> string_descriptor(const std::string& ascii) {
    std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * ascii.size()), 3};
    for (char c : ascii) put_le16(out, static_cast<uint8_t>(c));
    return out;
}

}  // namespace

UsbipAcm::UsbipAcm(AcmIdentity identity, Hooks hooks)
    : id_(std::move(identity)), hooks_(std::move(hooks)) {}

// An empty result means there is no such descriptor; control then refuses the request.
std::vector<uint8_t> UsbipAcm::descriptor(uint8_t type, uint8_t index) const {
    if (type == 1) {  // device: CDC class, full speed, 64-byte control endpoint
        // The leading 18 is the total: 8 bytes here, three 16-bit fields and the 4 bytes inserted
        // last.
        std::vector<uint8_t> d{18, 1, 0x00, 0x02, 0x02, 0, 0, 64};
        put_le16(d, id_.vendor);
        put_le16(d, id_.product);
        put_le16(d, 0x0001);
        // Like the boards it stands for: a maker and a serial number, no product text.
        d.insert(d.end(), {1, 0, 3, 1});
        return d;
    }
    if (type == 2 && index == 0) {
        // clang-format off
        std::vector<uint8_t> d{
            9, 2, 0, 0, 2, 1, 0, 0x80, 50,        // configuration, total length set below
            9, 4, 0, 0, 1, 0x02, 0x02, 0x01, 0,   // communication interface, ACM, AT commands
            5, 0x24, 0x00, 0x10, 0x01,            // header, CDC 1.10
            5, 0x24, 0x01, 0x00, 0x01,            // call management: data on interface 1
            4, 0x24, 0x02, 0x06,                  // ACM: line coding, line state, break
            5, 0x24, 0x06, 0, 1,                  // union: master 0, slave 1
            7, 5, 0x80 | EP_NOTIFY, 3, 8, 0, 255, // notifications
            9, 4, 1, 0, 2, 0x0a, 0, 0, 0,         // data interface
            7, 5, EP_OUT, 2, 64, 0, 0,            // bulk OUT
            7, 5, 0x80 | EP_IN, 2, 64, 0, 0,      // bulk IN
        };
        // clang-format on
        d[2] = static_cast<uint8_t>(d.size());
        // The total is 67 bytes. Only its low byte is set, so the descriptor must stay below 256
        // bytes.
        return d;
    }
    // Indexes 1 and 3 are those the device descriptor names; any other index but 0 falls through
    // to the empty result.
    if (type == 3) {
        if (index == 0) return {4, 3, 0x09, 0x04};  // US English
        if (index == 1) return string_descriptor(id_.manufacturer);
        if (index == 3) return string_descriptor(id_.serial);
    }
    return {};
}

bool UsbipAcm::from_kernel(const uint8_t* data, size_t size) {
    input_.insert(input_.end(), data, data + size);
    // One read may hold several commands or only part of one; a partial command stays in input_
    // for the next call.
    for (;;) {
        if (input_.size() < HEADER) return true;
        const uint32_t command = be32(&input_[0]);
        size_t need = HEADER;
        if (command == CMD_SUBMIT) {
            const uint32_t length = be32(&input_[24]);
            const uint32_t packets = be32(&input_[32]);
            if (packets != 0 && packets != 0xffffffff) return false;  // no isochronous endpoints
            // Only an OUT request carries its data behind the header: 5 bytes make 53 in all. For
            // IN the length is just the room offered.
            if (be32(&input_[12]) != DIR_IN) need += length;
        } else if (command != CMD_UNLINK) {
            return false;
        }
        if (input_.size() < need) return true;
        if (command == CMD_SUBMIT)
            submit(&input_[0], &input_[HEADER]);
        else
            unlink(&input_[0]);
        // Erased only after handling, because the handlers get pointers into input_. For the same
        // reason a hook must not call from_kernel.
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(need));
    }
}

void UsbipAcm::submit(const uint8_t* h, const uint8_t* payload) {
    const uint32_t seqnum = be32(h + 4), direction = be32(h + 12), ep = be32(h + 16);
    const uint32_t length = be32(h + 24);
    if (ep == 0) return control(seqnum, h + 40, payload, length);
    if (ep == EP_OUT && direction != DIR_IN) {
        hooks_.to_board(payload, length);
        // Nothing is sent back for OUT, but the reply must tell how many bytes were taken.
        return reply(seqnum, 0, nullptr, 0, length);
    }
    if (ep == EP_IN && direction == DIR_IN) {
        bulk_in_.push_back({seqnum, length});
        return deliver();
    }
    // Notifications are never sent: the request stays pending until unlinked.
    if (ep == EP_NOTIFY && direction == DIR_IN) return interrupt_in_.push_back(seqnum);
    // EPIPE is how a stalled endpoint is reported.
    reply(seqnum, -EPIPE, nullptr, 0);
}

void UsbipAcm::unlink(const uint8_t* h) {
    const uint32_t seqnum = be32(h + 4), victim = be32(h + 20);
    bool found = false;
    // The assignment runs only on a match. Removing the request keeps later board bytes from being
    // spent on one the kernel gave up.
    std::erase_if(bulk_in_, [&](const Pending& p) { return p.seqnum == victim && (found = true); });
    std::erase_if(interrupt_in_, [&](uint32_t s) { return s == victim && (found = true); });
    uint8_t out[HEADER] = {};
    put_be32(out, RET_UNLINK);
    put_be32(out + 4, seqnum);
    // An unlinked request is answered here alone; one already answered, with 0.
    put_be32(out + 20, found ? static_cast<uint32_t>(-ECONNRESET) : 0);
    hooks_.send(out, sizeof out);
}

void UsbipAcm::control(uint32_t seqnum, const uint8_t* setup, const uint8_t* payload,
                       uint32_t length) {
    const uint8_t type = setup[0], request = setup[1];
    // For GET_DESCRIPTOR the high byte of value is the type and the low byte the index: 0x0301
    // asks for string 1.
    const uint16_t value = le16(setup + 2), w_length = le16(setup + 6);
    auto answer = [&](std::vector<uint8_t> data) {
        // A host may first ask for 9 bytes of the configuration to learn its total of 67, so a
        // longer answer is cut, not refused.
        if (data.size() > w_length) data.resize(w_length);
        reply(seqnum, 0, data.data(), static_cast<uint32_t>(data.size()));
    };
    if (type == 0x80 && request == 6) {  // GET_DESCRIPTOR
        std::vector<uint8_t> d =
            descriptor(static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value));
        if (d.empty()) return reply(seqnum, -EPIPE, nullptr, 0);
        return answer(std::move(d));
    }
    if ((type & 0x80) && request == 0) return answer({0, 0});  // GET_STATUS
    if (type == 0x80 && request == 8) return answer({1});      // GET_CONFIGURATION
    if (type == 0xa1 && request == 0x21) {                     // GET_LINE_CODING
        return answer({line_coding_, line_coding_ + sizeof line_coding_});
    }
    // A payload shorter than the 7 bytes copied matches no later branch either and ends in EPIPE.
    if (type == 0x21 && request == 0x20 && length >= sizeof line_coding_) {  // SET_LINE_CODING
        std::memcpy(line_coding_, payload, sizeof line_coding_);
    } else if (type == 0x21 && request == 0x22) {  // SET_CONTROL_LINE_STATE
        const bool dtr = value & 1;
        // Only a change from low to high counts; setting DTR again while it is high does not call
        // the hook.
        if (dtr && !dtr_) hooks_.dtr_rise();
        dtr_ = dtr;
        // With DTR low nobody listens: what the board said meanwhile is gone,
        // as it is behind a real board's USB chip.
        if (!dtr_) board_.clear();
    } else if (!(type == 0x00 && request == 9) &&                    // SET_CONFIGURATION
               !(type == 0x01 && request == 11) &&                   // SET_INTERFACE
               !(type <= 0x02 && (request == 1 || request == 3)) &&  // features
               !(type == 0x21 && request == 0x23)) {                 // SEND_BREAK
        return reply(seqnum, -EPIPE, nullptr, 0);
    }
    reply(seqnum, 0, nullptr, 0, (type & 0x80) ? 0 : length);
}

void UsbipAcm::from_board(const uint8_t* data, size_t size) {
    if (!dtr_) return;
    board_.insert(board_.end(), data, data + size);
    while (board_.size() > BOARD_BUFFER) board_.pop_front();
    deliver();
}

// Each request gets one reply, with no more than it asked for: 100 buffered bytes and two requests
// of 64 give replies of 64 and 36. Whichever queue is left over waits for the next call.
void UsbipAcm::deliver() {
    while (!board_.empty() && !bulk_in_.empty()) {
        const Pending p = bulk_in_.front();
        bulk_in_.pop_front();
        const size_t n = std::min<size_t>(p.length, board_.size());
        std::vector<uint8_t> chunk(board_.begin(), board_.begin() + static_cast<std::ptrdiff_t>(n));
        board_.erase(board_.begin(), board_.begin() + static_cast<std::ptrdiff_t>(n));
        reply(p.seqnum, 0, chunk.data(), static_cast<uint32_t>(n));
    }
}

// For IN, data and length give the payload. For OUT, data is null and length 0, so only the header
// goes out, with out_length as the count.
void UsbipAcm::reply(uint32_t seqnum, int32_t status, const uint8_t* data, uint32_t length,
                     uint32_t out_length) {
    std::vector<uint8_t> out(HEADER + length);
    put_be32(&out[0], RET_SUBMIT);
    put_be32(&out[4], seqnum);
    put_be32(&out[20], static_cast<uint32_t>(status));
    put_be32(&out[24], data ? length : out_length);
    if (data && length) std::memcpy(&out[HEADER], data, length);
    hooks_.send(out.data(), out.size());
}

}  // namespace rig
