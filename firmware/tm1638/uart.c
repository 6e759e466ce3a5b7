#include "uart.h"

#include <avr/interrupt.h>
#include <avr/io.h>

#define RX_SIZE 64 /* powers of two: indices wrap with a mask */
#define TX_SIZE 64

static volatile uint8_t rx_buf[RX_SIZE];
static volatile uint8_t rx_head, rx_tail, rx_overrun;
static volatile uint8_t tx_buf[TX_SIZE];
static volatile uint8_t tx_head, tx_tail;

void uart_init(void) {
    /* A bootloader may have left the UART running at its own speed. */
    UCSR0B = 0;
    UCSR0A = _BV(U2X0);
    UBRR0 = F_CPU / 8 / 9600 - 1; /* 207: 0.2 % off at 16 MHz */
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
    rx_head = rx_tail = tx_head = tx_tail = 0;
    rx_overrun = 0;
    UCSR0B = _BV(RXEN0) | _BV(TXEN0) | _BV(RXCIE0);
}

ISR(USART_RX_vect) {
    uint8_t status = UCSR0A;
    uint8_t c = UDR0;
    uint8_t next = (rx_head + 1) & (RX_SIZE - 1);
    if (next == rx_tail || (status & _BV(DOR0))) {
        rx_overrun = 1;
        if (next == rx_tail) return;
    }
    rx_buf[rx_head] = c;
    rx_head = next;
}

ISR(USART_UDRE_vect) {
    if (tx_head == tx_tail) {
        UCSR0B &= (uint8_t)~_BV(UDRIE0);
        return;
    }
    UDR0 = tx_buf[tx_tail];
    tx_tail = (tx_tail + 1) & (TX_SIZE - 1);
}

int16_t uart_getc(void) {
    if (rx_head == rx_tail) return -1;
    uint8_t c = rx_buf[rx_tail];
    rx_tail = (rx_tail + 1) & (RX_SIZE - 1);
    return c;
}

uint8_t uart_take_overrun(void) {
    cli();
    uint8_t v = rx_overrun;
    rx_overrun = 0;
    sei();
    return v;
}

uint8_t uart_rx_pending(void) {
    return rx_head != rx_tail;
}

void uart_putc(uint8_t c) {
    uint8_t next = (tx_head + 1) & (TX_SIZE - 1);
    while (next == tx_tail) {
        /* Full: the UDRE interrupt frees a slot within about 1 ms. */
    }
    tx_buf[tx_head] = c;
    tx_head = next;
    UCSR0B |= _BV(UDRIE0);
}

void uart_puts(const char* s) {
    while (*s) uart_putc((uint8_t)*s++);
}
