#include "board.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <avr_ioport.h>
#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_io.h>
#include <sim_irq.h>
}

namespace vboard {

namespace {

constexpr int DIO = 0, CLK = 1, STB = 2;                     // port B bits
constexpr uint16_t DDRB = 0x24, PORTB = 0x25, MCUSR = 0x54;  // data space addresses
constexpr uint8_t PORF = 0x01, EXTRF = 0x02;
constexpr size_t RX_QUEUE_LIMIT = 1 << 16;

// The core reports through a global logger; keep warnings and errors only.
void log_to_stderr(avr_t*, const int level, const char* format, va_list ap) {
    if (level > LOG_WARNING) return;
    std::fputs("vboard: avr: ", stderr);
    std::vfprintf(stderr, format, ap);
}

// The host paces the simulation to wall time itself; the core's own sleep
// callback would block the whole loop.
void no_sleep(avr_t*, avr_cycle_count_t) {}

void load(avr_t* avr, const std::vector<HexChunk>& chunks) {
    for (const HexChunk& c : chunks)
        std::memcpy(avr->flash + c.address, c.bytes.data(), c.bytes.size());
}

}  // namespace

Board::Board(const std::vector<HexChunk>& bootloader, uint32_t boot_start,
             const std::vector<HexChunk>& application) {
    avr_global_logger_set(log_to_stderr);
    avr_ = avr_make_mcu_by_name("atmega328p");
    if (!avr_) throw std::runtime_error("libsimavr has no atmega328p core");
    avr_init(avr_);
    avr_->frequency = FREQUENCY;
    avr_->sleep = no_sleep;
    avr_->log = LOG_WARNING;
    avr_->codeend = avr_->flashend;
    avr_->reset_pc = boot_start;
    boot_start_ = boot_start;
    load(avr_, application);
    load(avr_, bootloader);

    uart_in_ = avr_io_getirq(avr_, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    avr_irq_register_notify(avr_io_getirq(avr_, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                            uart_output, this);
    avr_irq_register_notify(avr_io_getirq(avr_, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XON),
                            uart_xon, this);
    avr_irq_register_notify(avr_io_getirq(avr_, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF),
                            uart_xoff, this);
    for (int pin : {DIO, CLK, STB}) {
        pins_[pin] = avr_io_getirq(avr_, AVR_IOCTL_IOPORT_GETIRQ('B'), pin);
        avr_irq_register_notify(pins_[pin], pin_changed, this);
    }
}

Board::~Board() {
    if (avr_) avr_terminate(avr_);
}

void Board::reset(bool external) {
    avr_reset(avr_);
    // Without these flags cleared the UART crawls (it sleeps on every poll
    // of its status) or copies the output to our stdout.
    uint32_t flags = 0;
    avr_ioctl(avr_, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~uint32_t{AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO};
    avr_ioctl(avr_, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    // The bootloader starts the application at once unless the reset came
    // from the reset pin.
    avr_->data[MCUSR] = external ? EXTRF : PORF;
    rx_queue_.clear();  // bytes on the wire during a reset are lost
    xoff_ = false;
    halted_ = false;
    drive_dio(true);  // released by the module, held high by its pull-up
}

void Board::power_on() {
    module_.reset();
    reset(false);
    powered_ = true;
}

void Board::power_off() {
    powered_ = false;
    rx_queue_.clear();
}

void Board::external_reset() {
    if (!powered_) return;
    reset(true);
    external_resets_++;
}

uint64_t Board::cycle() const {
    return avr_->cycle;
}

std::string Board::run_until(uint64_t end) {
    if (!powered_ || halted_) return {};
    while (avr_->cycle < end) {
        feed_uart();
        const int state = avr_run(avr_);
        if (state == cpu_Done || state == cpu_Crashed || state == cpu_Stopped) {
            halted_ = true;
            char text[80];
            std::snprintf(text, sizeof text, "core %s at pc 0x%04x",
                          state == cpu_Crashed ? "crashed" : "stopped", avr_->pc);
            return text;
        }
    }
    return {};
}

void Board::serial_input(const uint8_t* data, size_t size) {
    if (!powered_) return;
    for (size_t i = 0; i < size && rx_queue_.size() < RX_QUEUE_LIMIT; i++) {
        rx_queue_.push_back(data[i]);
    }
}

void Board::feed_uart() {
    while (!xoff_ && !rx_queue_.empty()) {
        const uint8_t b = rx_queue_.front();
        rx_queue_.pop_front();
        avr_raise_irq(uart_in_, b);  // may raise XOFF at once when the FIFO fills
    }
}

void Board::uart_output(avr_irq_t*, uint32_t value, void* self) {
    auto* b = static_cast<Board*>(self);
    if (b->on_serial_output) b->on_serial_output(static_cast<uint8_t>(value));
}

void Board::uart_xon(avr_irq_t*, uint32_t, void* self) {
    static_cast<Board*>(self)->xoff_ = false;
}

void Board::uart_xoff(avr_irq_t*, uint32_t, void* self) {
    static_cast<Board*>(self)->xoff_ = true;
}

bool Board::dio_level() const {
    // The MCU's output wins while DIO is an output; otherwise the module's
    // open-drain output and its pull-up decide.
    const uint8_t ddr = avr_->data[DDRB];
    const uint8_t port = avr_->data[PORTB];
    if (ddr & (1u << DIO)) return (port >> DIO) & 1;
    return chip_dio_;
}

void Board::pin_changed(avr_irq_t* irq, uint32_t value, void* self) {
    auto* b = static_cast<Board*>(self);
    if (b->driving_dio_ || irq == b->pins_[DIO]) return;
    if (irq == b->pins_[STB]) {
        b->module_.strobe(value != 0);
        if (value && !b->chip_dio_) b->drive_dio(true);  // the module lets go of DIO
        return;
    }
    std::optional<bool> out = b->module_.clock(value != 0, b->dio_level());
    if (!out) return;
    b->drive_dio(*out);
}

void Board::drive_dio(bool level) {
    chip_dio_ = level;
    // The port re-sends the external level of an input pin on every write to
    // PORTB (the firmware toggles CLK there while it reads), so the level
    // must be set there, not only raised once.
    avr_ioport_external_t external{};
    external.name = 'B';
    external.mask = 1u << DIO;
    external.value = level ? 1u << DIO : 0u;
    avr_ioctl(avr_, AVR_IOCTL_IOPORT_SET_EXTERNAL('B'), &external);
    driving_dio_ = true;
    avr_raise_irq(pins_[DIO], level ? 1 : 0);
    driving_dio_ = false;
}

std::string Board::describe() const {
    char text[160];
    const char* core = halted_ ? "halted" : avr_->pc >= boot_start_ ? "bootloader" : "application";
    std::snprintf(text, sizeof text, "power=%s core=%s resets=%u pc=0x%04x cycle=%llu",
                  powered_ ? "on" : "off", core, external_resets_, avr_->pc,
                  static_cast<unsigned long long>(avr_->cycle));
    return text;
}

}  // namespace vboard
