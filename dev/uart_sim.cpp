/*
 * uart_sim.cpp - the UART's device on the simulation port (uart_sim.h).
 *
 * The host context plays the hardware: it fills the receive FIFO and
 * raises the line, and empties the transmit FIFO into the test's log. All
 * of it on the one host thread, in the order the test calls it.
 */
#include "uart_sim.h"

#include "os_sim.h"

namespace {

OS_UART_SIM *g_line[8]; // the open simulated UART of each line

void sim_isr(void *arg) { OSUartIsr(static_cast<OS_UART *>(arg)); }

void no_bell(OS_UART *) {} // the test drives the device: nothing to wake

INT32U fifo_used(const OS_UART_FIFO *f) { return f->head - f->tail; }

// Puts up to len bytes into the receive FIFO; returns how many fit.
INT32U fill_rx(OS_UART *u, const INT8U *in, INT32U len) {
    OS_UART_FIFO *f = &u->rx_fifo;
    INT32U n = 0u;
    for (; n < len && fifo_used(f) < OS_UART_FIFO_SIZE; n++) {
        f->data[f->head % OS_UART_FIFO_SIZE] = in[n];
        f->head++;
    }
    return n;
}

bool is_open(const OS_UART_SIM *dev) {
    return dev != nullptr && dev->uart != nullptr && dev->uart->open != 0u;
}

} // namespace

INT8U OSUartSimOpen(OS_UART *u, OS_UART_SIM *dev, INT8U line, INT8U *rx_buf, INT32U rx_size,
                    INT8U *tx_log, INT32U tx_log_size) {
    if (u == nullptr || dev == nullptr || rx_buf == nullptr || rx_size == 0u ||
        (tx_log == nullptr && tx_log_size > 0u)) {
        return OS_ERR_PDATA_NULL;
    }
    if (line == 0u || line > 7u || is_open(g_line[line])) {
        return OS_UART_ERR_LINE;
    }
    const INT8U err = OSUartInit(u, line, rx_buf, rx_size, no_bell, dev);
    if (err != OS_ERR_NONE) {
        return err;
    }
    *dev = OS_UART_SIM{};
    dev->uart = u;
    dev->tx_log = tx_log;
    dev->tx_log_size = tx_log_size;
    dev->tx_per_step = OS_UART_FIFO_SIZE;
    g_line[line] = dev;
    return OS_ERR_NONE;
}

INT8U OSUartSimClose(OS_UART_SIM *dev) {
    if (dev == nullptr) {
        return OS_ERR_PDATA_NULL;
    }
    if (!is_open(dev)) {
        return OS_UART_ERR_CLOSED;
    }
    g_line[dev->uart->line] = nullptr;
    OSUartDeinit(dev->uart);
    return OS_ERR_NONE;
}

void OSUartSimSetTxRate(OS_UART_SIM *dev, INT32U bytes_per_step) {
    if (dev != nullptr) {
        dev->tx_per_step = bytes_per_step;
    }
}

void OSUartSimReceive(OS_UART_SIM *dev, const void *bytes, INT32U len) {
    if (!is_open(dev) || bytes == nullptr) {
        return;
    }
    OS_UART *u = dev->uart;
    const INT8U *in = static_cast<const INT8U *>(bytes);
    INT32U done = 0u;
    while (done < len) {
        const INT32U n = fill_rx(u, in + done, len - done);
        if (n == 0u) {
            return; // the driver took nothing from a full FIFO: it is closed
        }
        done += n;
        u->irq_pending |= OS_UART_IRQ_RX;
        OSSimInterruptLine(u->line, sim_isr, u);
    }
}

void OSUartSimSchedule(OS_UART_SIM *dev, const OS_UART_SIM_RX *sched, INT32U n) {
    if (dev != nullptr) {
        dev->sched = sched;
        dev->nsched = sched != nullptr ? n : 0u;
        dev->next = 0u;
    }
}

INT32U OSUartSimTransmit(OS_UART_SIM *dev, INT32U max) {
    if (!is_open(dev)) {
        return 0u;
    }
    OS_UART *u = dev->uart;
    OS_UART_FIFO *f = &u->tx_fifo;
    INT32U n = 0u;
    for (; n < max && f->tail != f->head; n++) {
        const INT8U b = f->data[f->tail % OS_UART_FIFO_SIZE];
        f->tail++;
        if (dev->tx_len < dev->tx_log_size) {
            dev->tx_log[dev->tx_len++] = b;
        } else {
            dev->tx_dropped++;
        }
    }
    if (n > 0u) {
        u->irq_pending |= OS_UART_IRQ_TX;
        OSSimInterruptLine(u->line, sim_isr, u);
    }
    return n;
}

void OSUartSimStep(OS_UART_SIM *dev) {
    if (!is_open(dev)) {
        return;
    }
    while (dev->next < dev->nsched && dev->sched[dev->next].tick <= OSTimeGet()) {
        const OS_UART_SIM_RX *e = &dev->sched[dev->next++];
        OSUartSimReceive(dev, e->bytes, e->len);
    }
    (void)OSUartSimTransmit(dev, dev->tx_per_step);
}

void OSUartSimTicks(OS_UART_SIM *dev, INT32U n) {
    for (INT32U i = 0u; i < n; i++) {
        OSSimTick();
        OSUartSimStep(dev);
    }
}

void OSUartSimFeed(OS_UART_SIM *dev, const void *bytes, INT32U len) {
    if (dev != nullptr) {
        dev->feed = static_cast<const INT8U *>(bytes);
        dev->feed_len = bytes != nullptr ? len : 0u;
        dev->feed_pos = 0u;
    }
}

void OSUartSimExploreIsr(void *arg) {
    OS_UART_SIM *dev = static_cast<OS_UART_SIM *>(arg);
    if (!is_open(dev) || dev->feed_pos >= dev->feed_len) {
        return;
    }
    OS_UART *u = dev->uart;
    if (fill_rx(u, dev->feed + dev->feed_pos, 1u) == 1u) {
        dev->feed_pos++;
        u->irq_pending |= OS_UART_IRQ_RX;
        OSUartIsr(u);
    }
}
