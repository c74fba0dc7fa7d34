/*
 * uart_sim.h - the UART (uart.h) on the simulation port: the test is the
 * device.
 *
 * Bytes arrive when the test says: at once (OSUartSimReceive), at a clock
 * tick (a schedule of (tick, bytes) that OSUartSimStep delivers), or one at a
 * time from the explorer (OSUartSimExploreIsr as a source of os_explore.h).
 * Each arrival fills the receive FIFO and raises the UART's interrupt line
 * (OSSimInterruptLine), FIFO by FIFO, until every byte has been offered to
 * the driver, whatever room the ring has (no flow control: what does not
 * fit is counted as overruns). The transmitter sends `tx_per_step` bytes at each
 * OSUartSimStep (or what OSUartSimTransmit says) into the test's log, and
 * raises the transmit interrupt. Nothing depends on the host's time: every
 * run is the same.
 *
 * Call everything from the host context (the test), after OSInit; the
 * arrivals and the transmitter after OSStart. Plain C11 and C++20 with C
 * linkage.
 */
#ifndef ORVALK_UART_SIM_H
#define ORVALK_UART_SIM_H

#include "orvalk.h"
#include "uart.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes that arrive at a tick: once OSTimeGet() has reached `tick`. */
typedef struct os_uart_sim_rx {
    INT32U tick;
    const INT8U *bytes;
    INT32U len;
} OS_UART_SIM_RX;

/* The simulated device. Fields are the backend's: set them through the
 * functions below. */
typedef struct os_uart_sim {
    OS_UART *uart;
    INT8U *tx_log; /* what the application transmitted, in order */
    INT32U tx_log_size;
    INT32U tx_len;      /* bytes in tx_log */
    INT32U tx_dropped;  /* bytes sent with tx_log full */
    INT32U tx_per_step; /* bytes the transmitter sends per step */
    const OS_UART_SIM_RX *sched;
    INT32U nsched;
    INT32U next;       /* the schedule's next entry */
    const INT8U *feed; /* the explorer source's bytes */
    INT32U feed_len;
    INT32U feed_pos;
} OS_UART_SIM;

/* Opens u on interrupt line `line` (1-7; no other open simulated UART on
 * it) with the ring rx_buf of rx_size bytes; the device dev logs what the
 * application sends into tx_log (tx_log_size bytes; more is counted in
 * tx_dropped). The transmitter sends OS_UART_FIFO_SIZE bytes per step.
 * Codes: OS_ERR_NONE, OS_ERR_PDATA_NULL (a null pointer, rx_size 0),
 * OS_UART_ERR_LINE, and the codes of OSUartInit. Host context (or a task),
 * after OSInit. */
INT8U OSUartSimOpen(OS_UART *u, OS_UART_SIM *dev, INT8U line, INT8U *rx_buf, INT32U rx_size,
                    INT8U *tx_log, INT32U tx_log_size);

/* Closes u (waiting tasks return OS_UART_ERR_CLOSED) and frees its line.
 * Close a UART before its record goes away. Codes: OS_ERR_PDATA_NULL,
 * OS_UART_ERR_CLOSED. */
INT8U OSUartSimClose(OS_UART_SIM *dev);

/* Bytes per step of the transmitter (0 stalls it, as a peer that is not
 * there). */
void OSUartSimSetTxRate(OS_UART_SIM *dev, INT32U bytes_per_step);

/* len bytes arrive now: the receive FIFO is filled and its interrupt
 * raised until every byte has been handled. Host context, after OSStart. */
void OSUartSimReceive(OS_UART_SIM *dev, const void *bytes, INT32U len);

/* The schedule OSUartSimStep delivers, in order of tick (kept, not
 * copied). Replaces the one before. */
void OSUartSimSchedule(OS_UART_SIM *dev, const OS_UART_SIM_RX *sched, INT32U n);

/* The transmitter sends up to max bytes from the transmit FIFO into the
 * log now and raises the transmit interrupt. Returns the bytes sent.
 * Host context, after OSStart. */
INT32U OSUartSimTransmit(OS_UART_SIM *dev, INT32U max);

/* One step of the device, without a tick: the schedule's entries whose tick
 * has come arrive, then the transmitter sends tx_per_step bytes. */
void OSUartSimStep(OS_UART_SIM *dev);

/* n clock ticks (OSSimTick), each followed by OSUartSimStep. */
void OSUartSimTicks(OS_UART_SIM *dev, INT32U n);

/* The bytes an explorer source delivers, one per interrupt (kept, not
 * copied). */
void OSUartSimFeed(OS_UART_SIM *dev, const void *bytes, INT32U len);

/* Handler of an explorer source (os_explore.h) whose argument is the
 * OS_UART_SIM: the feed's next byte arrives in the receive FIFO and the
 * driver's handler runs. Nothing arrives once the feed is used up. */
void OSUartSimExploreIsr(void *dev);

#ifdef __cplusplus
}
#endif

#endif /* ORVALK_UART_SIM_H */
