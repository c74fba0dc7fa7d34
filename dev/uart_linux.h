/*
 * uart_linux.h - the UART (uart.h) on the Linux port, backed by a host
 * descriptor: a pseudo-terminal, the program's standard input and output, a
 * TCP socket or a UNIX socket.
 *
 * Each open UART has a host thread of its own (started by OSUartOpen, so
 * from main: a thread a task started would be held with that task). It
 * waits with poll for the descriptor and for the driver's doorbell, moves
 * bytes from the descriptor into the receive FIFO and from the transmit
 * FIFO to the descriptor, and raises the UART's interrupt line
 * (OSPortRaiseLine) for each; it calls no kernel service. The tasks meanwhile
 * pend in the driver, so lower tasks and the idle task run.
 *
 * Devices (the `spec` of OSUartOpen):
 *   "pty"                a new pseudo-terminal in raw mode; prints
 *                        "Orvalk UART<n>: <path of its terminal>" on one line
 *                        of standard output (n counts the UARTs opened, from 1)
 *   "stdio"              standard input and output as they are
 *   "tcp:HOST:PORT"      connects to HOST (a numeric IPv4 address) at PORT
 *   "tcp-listen:PORT"    listens on 127.0.0.1:PORT (0: a free port) and
 *                        serves one peer at a time; prints
 *                        "Orvalk UART<n>: 127.0.0.1:<port>"
 *   "unix:PATH"          connects to the UNIX stream socket PATH
 *   "unix-listen:PATH"   listens on PATH (made anew: an old socket file there
 *                        is removed, any other file refuses the open) and
 *                        serves one peer at a time; prints
 *                        "Orvalk UART<n>: <PATH>"
 * Options may follow, each after a comma:
 *   "baud=N"             the bytes go at N baud (1 to 10,000,000), ten
 *                        bits a byte, each way: a byte is handed on once
 *                        its ten bits would have crossed the line, on a
 *                        schedule kept from the start of a burst (a late
 *                        wake-up hands on what fell due meanwhile, up to a
 *                        FIFO at a time), and a burst after the line was
 *                        idle starts a schedule of its own; without it, as
 *                        fast as the descriptor takes them
 *   "flow=none"          no flow control: bytes that find the ring full are
 *                        lost and counted (OSUartOverruns). By default the
 *                        device reads from its descriptor only what the ring
 *                        has room for, holding the peer back as RTS/CTS
 *                        would, so a stream arrives whole.
 * e.g. "pty,baud=115200", "tcp-listen:5000,flow=none".
 * While no peer is connected (a listening socket before a connection or
 * after its peer went away) the transmitter stalls: written bytes wait in
 * the FIFO, and OSUartWrite waits for room. End of input (the peer closed,
 * standard input at its end) is silence: reads time out.
 *
 * Plain C11 and C++20 with C linkage.
 */
#ifndef ORVALK_UART_LINUX_H
#define ORVALK_UART_LINUX_H

#include "orvalk.h"
#include "uart.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens u on interrupt line `line` (1-7) with the device `spec` and the ring
 * rx_buf of rx_size bytes, installs the line's handler and starts the host
 * thread. From main, after OSInit and before OSStart. Codes: OS_ERR_NONE,
 * OS_ERR_PDATA_NULL (u, spec or rx_buf null, rx_size 0), OS_UART_ERR_LINE
 * (line 0 or above 7, or one with a handler already), OS_UART_ERR_SPEC,
 * OS_UART_ERR_OPEN (u open already), OS_UART_ERR_CONTEXT (before OSInit or
 * after OSStart: the host thread would belong to a task's thread group and
 * stop with it), OS_UART_ERR_HOST (errno: the path
 * cannot be opened, the connect or bind failed, no thread), and the codes of
 * OSUartInit. A refused open leaves nothing behind. */
INT8U OSUartOpen(OS_UART *u, const char *spec, INT8U line, INT8U *rx_buf, INT32U rx_size);

/* Closes u: stops its host thread, closes its descriptors (not standard
 * input and output), frees its line. Tasks waiting in it return
 * OS_UART_ERR_CLOSED. Codes: OS_ERR_PDATA_NULL, OS_UART_ERR_CLOSED. Task
 * level. */
INT8U OSUartClose(OS_UART *u);

/* What the device's start line printed after "Orvalk UART<n>: " (the
 * terminal's path, the socket's address), or "" for the others and a
 * closed UART. Any time. */
const char *OSUartWhere(const OS_UART *u);

#ifdef __cplusplus
}
#endif

#endif /* ORVALK_UART_LINUX_H */
