// A simulated ATmega328P at 16 MHz with a serial bootloader, an application
// image and a TM1638 module on port B (DIO = PB0, CLK = PB1, STB = PB2).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ihex.hpp"
#include "tm1638_model.hpp"

struct avr_t;
struct avr_irq_t;

namespace vboard {

class Board {
  public:
    static constexpr uint32_t FREQUENCY = 16000000;
    static constexpr uint32_t FLASH_SIZE = 32768;

    // boot_start is the byte address the reset vector points to (the
    // BOOTRST fuse set), so every reset enters the bootloader first.
    Board(const std::vector<HexChunk>& bootloader, uint32_t boot_start,
          const std::vector<HexChunk>& application);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    void power_on();  // power-on reset: the bootloader hands over at once
    void power_off();
    void external_reset();  // reset pin (DTR pulse): the bootloader waits for an upload
    bool powered() const { return powered_; }

    // Runs until the cycle count reaches `end` (a sleeping core may overshoot
    // to its next wake-up), stopping early if the core halts. Returns a
    // description once when the core halts or crashes.
    std::string run_until(uint64_t end);
    uint64_t cycle() const;

    std::function<void(uint8_t)> on_serial_output;
    void serial_input(const uint8_t* data, size_t size);  // queued, fed at the UART's pace

    void set_key(int key, bool pressed) { module_.set_key(key, pressed); }
    const Tm1638Model& module() const { return module_; }
    // "power=on|off core=bootloader|application|halted resets=N pc=... cycle=...",
    // N counting resets through the reset pin (port opens and commands).
    std::string describe() const;

  private:
    static void uart_output(avr_irq_t*, uint32_t value, void* self);
    static void uart_xon(avr_irq_t*, uint32_t value, void* self);
    static void uart_xoff(avr_irq_t*, uint32_t value, void* self);
    static void pin_changed(avr_irq_t* irq, uint32_t value, void* self);

    void reset(bool external);
    void feed_uart();
    bool dio_level() const;
    void drive_dio(bool level);

    avr_t* avr_ = nullptr;
    uint32_t boot_start_ = 0;
    unsigned external_resets_ = 0;
    avr_irq_t* uart_in_ = nullptr;
    avr_irq_t* pins_[3] = {};
    Tm1638Model module_;
    std::deque<uint8_t> rx_queue_;
    bool xoff_ = false;
    bool powered_ = false;
    bool halted_ = false;
    bool driving_dio_ = false;
    bool chip_dio_ = true;
};

}  // namespace vboard
