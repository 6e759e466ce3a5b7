/* Interrupt-driven UART0 at 9600 baud 8N1 with a receive and a transmit ring. */
#ifndef TM1638_UART_H
#define TM1638_UART_H

#include <stdint.h>

void uart_init(void);

/* Next received byte, or -1 when none is waiting. */
int16_t uart_getc(void);

/* True once since the last call if received bytes were lost to a full ring. */
uint8_t uart_take_overrun(void);

/* Queues one byte; waits only while the transmit ring is full, which drains
   at line speed whether or not anyone listens. */
void uart_putc(uint8_t c);
void uart_puts(const char* s);

/* True when a received byte is waiting (call with interrupts disabled to
   decide safely whether to sleep). */
uint8_t uart_rx_pending(void);

#endif
