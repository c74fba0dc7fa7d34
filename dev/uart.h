/*
 * uart.h - a UART driver: interrupt-driven receive and transmit, a receive
 * ring buffer in the application's memory, and a task-level API on top.
 *
 * The driver is written as firmware writes one. The device (a backend: a
 * pseudo-terminal, a socket or the standard streams on the Linux port,
 * uart_linux.h; the test on the simulation port, uart_sim.h) has two small
 * hardware FIFOs of OS_UART_FIFO_SIZE bytes and raises the UART's interrupt
 * line when bytes have arrived in the receive FIFO or when the transmit FIFO
 * has room again. The handler (OSUartIsr) moves received bytes into the ring
 * buffer and posts the receive semaphore; on a transmit interrupt it posts
 * the transmit semaphore. Tasks pend on them in OSUartRead, OSUartWrite and
 * OSUartFlush. No heap: the record and the ring are the caller's.
 *
 * A byte that arrives while the ring is full is counted (OSUartOverruns) and
 * dropped; a byte already in the ring is never overwritten. A device with
 * flow control (as RTS/CTS would) holds its peer back instead: the driver
 * publishes the ring's free space (rx_space) and such a device puts no more
 * than that into the receive FIFO, so nothing is lost.
 *
 * Units: timeouts in clock ticks, 0 = wait for ever, as the kernel's pends.
 * Errors: the kernel's codes where they fit (OS_ERR_TIMEOUT,
 * OS_ERR_PDATA_NULL, OS_ERR_PEND_ISR, OS_ERR_PEND_LOCKED, OS_ERR_NOT_STARTED,
 * OS_ERR_PEVENT_NULL when no event block is left), and the OS_UART_ERR_*
 * codes below for what only a device has. A refused call changes nothing.
 *
 * Not modelled: baud rate, parity, framing and break errors, modem lines,
 * flow control other than the transmitter stalling while its peer is away.
 *
 * Plain C11 and C++20 with C linkage.
 */
#ifndef ORVALK_UART_H
#define ORVALK_UART_H

#include "orvalk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of each hardware FIFO, as on a common UART. */
#define OS_UART_FIFO_SIZE 64u

/* Device errors (beside the kernel's codes). */
#define OS_UART_ERR_LINE 200u    /* the line is out of range or has a handler already */
#define OS_UART_ERR_CLOSED 201u  /* the UART is not open */
#define OS_UART_ERR_HOST 202u    /* a host call failed: errno says why (Linux port) */
#define OS_UART_ERR_SPEC 203u    /* the device description is not understood */
#define OS_UART_ERR_OPEN 204u    /* the record is open already */
#define OS_UART_ERR_CONTEXT 205u /* called from where it may not be (see the call) */

/* Interrupt causes the device sets and the handler takes. */
#define OS_UART_IRQ_RX 0x1u /* bytes in the receive FIFO */
#define OS_UART_IRQ_TX 0x2u /* room in the transmit FIFO, or the transmitter done */

/* A single-producer, single-consumer FIFO: head and tail count bytes for
 * ever (the index is the count modulo the size). The device and the driver
 * read and write head and tail atomically. */
typedef struct os_uart_fifo {
    INT32U head; /* bytes put in */
    INT32U tail; /* bytes taken out */
    INT8U data[OS_UART_FIFO_SIZE];
} OS_UART_FIFO;

typedef struct os_uart OS_UART;

/* The device's doorbell: the driver rings it after it has put bytes into the
 * transmit FIFO or taken bytes out of the receive FIFO. Task or interrupt
 * level; must not block. */
typedef void (*OS_UART_KICK)(OS_UART *u);

/* Called by the handler for each byte stored in the ring (interrupt level):
 * a firmware's "character received" callback. */
typedef void (*OS_UART_RX_HOOK)(void *arg, INT8U byte);

/* One UART. Fields are the driver's and the device's; read them only through
 * the functions below. */
struct os_uart {
    /* The hardware: written by the device, read by the driver. */
    OS_UART_FIFO rx_fifo; /* device -> driver */
    OS_UART_FIFO tx_fifo; /* driver -> device */
    INT32U irq_pending;   /* OS_UART_IRQ_* raised, not yet handled */
    INT32U tx_busy;       /* 1 while the device holds bytes it has not sent */
    INT32U rx_space;      /* free bytes of the ring: a device with flow control
                             sends no more than this minus its FIFO's bytes */
    OS_UART_KICK kick;
    void *dev; /* the backend's record */
    /* The driver. */
    INT8U *rx_buf;
    INT32U rx_size;
    INT32U rx_head; /* bytes stored in the ring, for ever */
    INT32U rx_tail; /* bytes read from it, for ever */
    INT32U overruns;
    OS_EVENT *rx_sem; /* posted when the ring goes from empty to not empty */
    OS_EVENT *tx_sem; /* posted on each transmit interrupt */
    OS_UART_RX_HOOK rx_hook;
    void *rx_hook_arg;
    INT8U line;
    INT8U open;
};

/* For a backend: makes u an open UART on `line` with the ring rx_buf of
 * rx_size bytes (1 or more) and the device's doorbell and record. The
 * record must be all zero (static storage, `= {0}`) or closed. Codes:
 * OS_ERR_PDATA_NULL (u, rx_buf or kick null, rx_size 0), OS_UART_ERR_OPEN,
 * OS_ERR_PEVENT_NULL (no event block left). Task level or before OSStart,
 * after OSInit. The backend installs the line's handler. */
INT8U OSUartInit(OS_UART *u, INT8U line, INT8U *rx_buf, INT32U rx_size, OS_UART_KICK kick,
                 void *dev);

/* For a backend: closes u. Every task waiting in it returns
 * OS_UART_ERR_CLOSED; later calls return it too. Task level. */
void OSUartDeinit(OS_UART *u);

/* The interrupt handler: takes the causes the device raised, moves the
 * receive FIFO into the ring (counting what does not fit), posts the
 * semaphores. Interrupt level only (between OSIntEnter and OSIntExit). */
void OSUartIsr(OS_UART *u);

/* Reads up to `len` bytes into buf: returns at once with what the ring
 * holds; when it is empty, waits up to `timeout` ticks for bytes. Returns
 * the number of bytes read; *err OS_ERR_NONE when it is above 0, else
 * OS_ERR_TIMEOUT (nothing came), OS_ERR_PDATA_NULL (u, buf or err null, or
 * len 0), OS_UART_ERR_CLOSED, OS_ERR_PEND_ISR (interrupt level),
 * OS_ERR_PEND_LOCKED, OS_ERR_NOT_STARTED. Task level. */
INT32U OSUartRead(OS_UART *u, void *buf, INT32U len, INT16U timeout, INT8U *err);

/* Writes `len` bytes: fills the transmit FIFO and, while it is full, waits
 * for the transmit interrupt, up to `timeout` ticks without room. Returns
 * the bytes handed to the device (all of them with OS_ERR_NONE, fewer with
 * OS_ERR_TIMEOUT); other codes as OSUartRead. Task level. */
INT32U OSUartWrite(OS_UART *u, const void *buf, INT32U len, INT16U timeout, INT8U *err);

/* Waits until every byte written has left the device (its transmit FIFO
 * empty and nothing held), up to `timeout` ticks. Codes: OS_ERR_NONE,
 * OS_ERR_TIMEOUT, OS_ERR_PDATA_NULL, OS_UART_ERR_CLOSED, and the pend codes
 * of OSUartRead. Task level. */
INT8U OSUartFlush(OS_UART *u, INT16U timeout);

/* Bytes in the ring now; 0 for a null or closed UART. Task or interrupt level. */
INT32U OSUartRxAvail(OS_UART *u);

/* Bytes dropped because the ring was full, since it was opened; 0 for a
 * null or closed UART. Task or interrupt level. */
INT32U OSUartOverruns(OS_UART *u);

/* Sets (or, with a null fn, removes) the receive hook. Codes:
 * OS_ERR_PDATA_NULL, OS_UART_ERR_CLOSED. Task level. */
INT8U OSUartSetRxHook(OS_UART *u, OS_UART_RX_HOOK fn, void *arg);

#ifdef __cplusplus
}
#endif

#endif /* ORVALK_UART_H */
