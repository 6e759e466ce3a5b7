#include "font.h"

#include <avr/pgmspace.h>

#define SEG_DP 0x80

/* Segment patterns for ASCII 0x20..0x7E: bit 0 = a (top), 1 = b, 2 = c,
   3 = d (bottom), 4 = e, 5 = f, 6 = g (middle). Letters that a seven-segment
   digit can only hint at (K, M, V, W, X) use the usual stand-ins. */
static const uint8_t FONT[95] PROGMEM = {
    /* space ! " # $ % & ' ( ) * + , - . / */
    0x00,
    0x82,
    0x22,
    0x00,
    0x6D,
    0x00,
    0x00,
    0x20,
    0x39,
    0x0F,
    0x63,
    0x46,
    0x00,
    0x40,
    0x00,
    0x52,
    /* 0-9 */
    0x3F,
    0x06,
    0x5B,
    0x4F,
    0x66,
    0x6D,
    0x7D,
    0x07,
    0x7F,
    0x6F,
    /* : ; < = > ? @ */
    0x00,
    0x00,
    0x58,
    0x48,
    0x4C,
    0x53,
    0x5F,
    /* A-Z */
    0x77,
    0x7C,
    0x39,
    0x5E,
    0x79,
    0x71,
    0x3D,
    0x76,
    0x30,
    0x1E,
    0x75,
    0x38,
    0x37,
    0x54,
    0x3F,
    0x73,
    0x67,
    0x50,
    0x6D,
    0x78,
    0x3E,
    0x3E,
    0x7E,
    0x76,
    0x6E,
    0x5B,
    /* [ \ ] ^ _ ` */
    0x39,
    0x64,
    0x0F,
    0x23,
    0x08,
    0x02,
    /* a-z */
    0x5F,
    0x7C,
    0x58,
    0x5E,
    0x7B,
    0x71,
    0x6F,
    0x74,
    0x10,
    0x0E,
    0x75,
    0x30,
    0x37,
    0x54,
    0x5C,
    0x73,
    0x67,
    0x50,
    0x6D,
    0x78,
    0x1C,
    0x1C,
    0x7E,
    0x76,
    0x6E,
    0x5B,
    /* { | } ~ */
    0x39,
    0x30,
    0x0F,
    0x01,
};

void font_render(const uint8_t* text, uint8_t len, uint8_t digits[8]) {
    uint8_t pos = 0;
    uint8_t dot_free = 0; /* the digit before may still take a point */
    for (uint8_t i = 0; i < 8; i++) digits[i] = 0;
    for (uint8_t i = 0; i < len; i++) {
        uint8_t c = text[i];
        if (c == '.' || c == ',') {
            if (dot_free) {
                digits[pos - 1] |= SEG_DP;
                dot_free = 0;
            } else if (pos < 8) {
                digits[pos++] = SEG_DP;
            }
            continue;
        }
        if (c < 0x20 || (c & 0xC0) == 0x80) continue; /* controls, UTF-8 tails */
        if (pos == 8) break;
        digits[pos++] = (c <= 0x7E) ? pgm_read_byte(&FONT[c - 0x20]) : 0;
        dot_free = 1;
    }
}
