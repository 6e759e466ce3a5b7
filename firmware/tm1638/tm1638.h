/* Bit-banged driver for a TM1638 module: 8 digits, 8 LEDs, 8 keys.
   Wiring on port B: DIO = PB0 (Uno pin 8), CLK = PB1 (pin 9), STB = PB2 (pin 10). */
#ifndef TM1638_TM1638_H
#define TM1638_TM1638_H

#include <stdint.h>

void tm1638_init(void);

/* Writes all 8 digits (segment bytes, bit 0 = a ... bit 6 = g, bit 7 = point)
   and the LEDs (bit n = LED n), and switches the display on. */
void tm1638_show(const uint8_t digits[8], uint8_t leds);

/* Bit n set while key n is held. */
uint8_t tm1638_keys(void);

#endif
