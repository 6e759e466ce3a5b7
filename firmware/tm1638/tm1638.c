#include "tm1638.h"

#include <avr/io.h>
#include <util/delay.h>

#define DIO PB0
#define CLK PB1
#define STB PB2

#define BRIGHTNESS 3 /* of 0..7 */

static void write_byte(uint8_t b) {
    for (uint8_t i = 0; i < 8; i++) {
        PORTB &= (uint8_t)~_BV(CLK);
        if (b & 1)
            PORTB |= _BV(DIO);
        else
            PORTB &= (uint8_t)~_BV(DIO);
        b >>= 1;
        _delay_us(1);
        PORTB |= _BV(CLK); /* the chip latches on the rising edge, LSB first */
        _delay_us(1);
    }
}

static uint8_t read_byte(void) {
    uint8_t b = 0;
    for (uint8_t i = 0; i < 8; i++) {
        PORTB &= (uint8_t)~_BV(CLK); /* the chip puts the next bit out here */
        _delay_us(1);
        PORTB |= _BV(CLK);
        _delay_us(1);
        if (PINB & _BV(DIO)) b |= (uint8_t)(1 << i);
    }
    return b;
}

static void start(void) {
    PORTB &= (uint8_t)~_BV(STB);
    _delay_us(1);
}

static void stop(void) {
    PORTB |= _BV(STB);
    _delay_us(1);
}

static void command(uint8_t cmd) {
    start();
    write_byte(cmd);
    stop();
}

void tm1638_init(void) {
    PORTB |= _BV(STB) | _BV(CLK) | _BV(DIO);
    DDRB |= _BV(STB) | _BV(CLK) | _BV(DIO);
}

void tm1638_show(const uint8_t digits[8], uint8_t leds) {
    command(0x40); /* write display RAM, auto-increment address */
    start();
    write_byte(0xC0); /* from address 0: digit n at 2n, LED n at 2n + 1 */
    for (uint8_t i = 0; i < 8; i++) {
        write_byte(digits[i]);
        write_byte((leds >> i) & 1);
    }
    stop();
    command(0x88 | BRIGHTNESS); /* display on */
}

uint8_t tm1638_keys(void) {
    start();
    write_byte(0x42); /* read key scan data */
    DDRB &= (uint8_t)~_BV(DIO);
    PORTB |= _BV(DIO); /* DIO is open drain while the chip talks */
    _delay_us(2);
    uint8_t keys = 0;
    for (uint8_t i = 0; i < 4; i++) {
        /* Byte i carries key i in bit 0 and key i + 4 in bit 4. */
        uint8_t b = read_byte();
        if (b & 0x01) keys |= (uint8_t)(1 << i);
        if (b & 0x10) keys |= (uint8_t)(1 << (i + 4));
    }
    stop();
    DDRB |= _BV(DIO);
    return keys;
}
