/* Seven-segment rendering of text for the 8-digit display. */
#ifndef TM1638_FONT_H
#define TM1638_FONT_H

#include <stdint.h>

/* Renders len bytes of UTF-8 text into 8 segment bytes, left-aligned.
   A "." or "," lights the point of the digit before it; characters the
   font cannot draw show as a blank digit; text past 8 digits is cut. */
void font_render(const uint8_t* text, uint8_t len, uint8_t digits[8]);

#endif
