/* tm1638 board firmware: serial commands drive the display, keys report back.
   The line protocol is described in docs/board-protocol.md. */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <stdint.h>

#include "font.h"
#include "tm1638.h"
#include "uart.h"

#ifndef FW_VERSION
#define FW_VERSION 1, 1, 0, 0
#endif

#define LINE_MAX 32 /* payload bytes kept; the rest of a longer line is dropped */

static const uint8_t VERSION[4] = {FW_VERSION};

static uint8_t line[LINE_MAX];
static uint8_t line_len;
static uint8_t line_too_long;
static uint8_t line_overrun;

static uint8_t digits[8];
static uint8_t leds;
static uint8_t display_dirty;

static volatile uint8_t ticks; /* 10 ms ticks not yet handled */

ISR(TIMER0_COMPA_vect) {
    if (ticks < 255) ticks++;
}

static void timer_init(void) {
    TCCR0A = _BV(WGM01);            /* CTC */
    TCCR0B = _BV(CS02) | _BV(CS00); /* 16 MHz / 1024 */
    OCR0A = 155;                    /* 100 Hz */
    TIMSK0 = _BV(OCIE0A);
}

static void show_text(const uint8_t* text, uint8_t len) {
    font_render(text, len, digits);
    display_dirty = 1;
}

static void report_state(const char* text) {
    uart_putc('s');
    uart_puts(text);
    uart_putc('\n');
}

static void run_line(void) {
    if (line_overrun) {
        report_state("error: input overrun");
    } else if (line_too_long && line[0] != 'o') {
        report_state("error: line too long");
    } else if (line_len == 1 && line[0] == 'v') {
        uart_putc('v');
        for (uint8_t i = 0; i < 4; i++) uart_putc(VERSION[i]);
    } else if (line_len == 1 && line[0] == 's') {
        show_text(0, 0);
        report_state("running");
    } else if (line_len >= 1 && line[0] == 'o') {
        /* Only 8 digits exist, so a cut-off tail of a long text is never missed. */
        show_text(line + 1, (uint8_t)(line_len - 1));
    } else if (line_len > 0) {
        report_state("error: unknown command");
    }
    line_len = 0;
    line_too_long = 0;
    line_overrun = 0;
}

static void take_byte(uint8_t c) {
    if (uart_take_overrun()) line_overrun = 1;
    if (c == '\n') {
        run_line();
    } else if (c == '\r') {
        /* dropped, so that lines typed in a terminal (CR LF) work too */
    } else if (line_len < LINE_MAX) {
        line[line_len++] = c;
    } else {
        line_too_long = 1;
    }
}

static uint8_t stable_keys, last_read;

/* Keys held at reset count as the starting state, not as presses: the board
   stays silent after a reset until the host speaks (the version handshake
   expects the reply to be the first bytes it reads). */
static void init_keys(void) {
    stable_keys = last_read = tm1638_keys();
    leds = stable_keys;
}

/* Reports each key whose new state has held for two scans in a row. */
static void scan_keys(void) {
    uint8_t now = tm1638_keys();
    uint8_t settled = (uint8_t)(~(now ^ last_read));
    uint8_t changed = (uint8_t)((now ^ stable_keys) & settled);
    last_read = now;
    if (!changed) return;
    for (uint8_t k = 0; k < 8; k++) {
        uint8_t bit = (uint8_t)(1 << k);
        if (!(changed & bit)) continue;
        uint8_t pressed = (now & bit) ? 1 : 0;
        uint8_t n = (uint8_t)(k * 2 + pressed);
        uart_putc('i');
        if (n >= 10) uart_putc((uint8_t)('0' + n / 10));
        uart_putc((uint8_t)('0' + n % 10));
        uart_putc('\n');
    }
    stable_keys = (uint8_t)((stable_keys & ~changed) | (now & changed));
    leds = stable_keys; /* each LED shows its key held, a check that the keys work */
    display_dirty = 1;
}

static void sleep_until_event(void) {
    cli();
    if (!uart_rx_pending() && ticks == 0) {
        sleep_enable();
        sei();
        sleep_cpu(); /* any interrupt wakes: a received byte or the tick */
        sleep_disable();
    }
    sei();
}

int main(void) {
    static const uint8_t BANNER[] = "rEAdY";
    uart_init();
    tm1638_init();
    timer_init();
    set_sleep_mode(SLEEP_MODE_IDLE);
    init_keys();
    sei();
    show_text(BANNER, sizeof BANNER - 1);
    for (;;) {
        int16_t c;
        while ((c = uart_getc()) >= 0) take_byte((uint8_t)c);
        if (ticks) {
            cli();
            ticks = 0;
            sei();
            scan_keys();
        }
        if (display_dirty) {
            display_dirty = 0;
            tm1638_show(digits, leds);
        }
        sleep_until_event();
    }
}
