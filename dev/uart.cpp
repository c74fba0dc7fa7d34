/*
 * uart.cpp - the UART driver's core, the same on every port (uart.h).
 *
 * Who touches what:
 *  - the hardware FIFOs: one producer and one consumer each (receive: the
 *    device fills it, the handler empties it; transmit: the writing task
 *    fills it, the device empties it). The device may be a host thread that
 *    runs beside the simulated processor, so head, tail, irq_pending and
 *    tx_busy are read and written atomically (acquire/release);
 *  - the ring, rx_head/rx_tail and the overrun count: the handler and tasks,
 *    tasks only inside a critical section.
 *
 * The semaphores carry wake-ups, not counts of bytes: a pend that returns
 * finds the state again under the critical section and pends once more if
 * there is still nothing for it. Before it pends a task takes the posts left
 * from earlier wake-ups (they would only make it loop), then looks at the
 * state: a post after that look belongs to an event after it, so no wake-up
 * is lost and none is counted twice.
 */
#include "uart.h"

#include <atomic>

namespace {

constexpr INT32U kFifoSize = OS_UART_FIFO_SIZE;
static_assert((kFifoSize & (kFifoSize - 1u)) == 0u, "the FIFO index is the count modulo its size");

INT32U load(const INT32U &v) {
    return std::atomic_ref<INT32U>(const_cast<INT32U &>(v)).load(std::memory_order_acquire);
}
void store(INT32U &v, INT32U x) { std::atomic_ref<INT32U>(v).store(x, std::memory_order_release); }

// The kernel's critical section, left on every path. It does not nest: no
// kernel service is called while one is held.
class Critical {
  public:
    Critical() noexcept { OSDisableInterruptFlag(); }
    ~Critical() { OSEnableInterruptFlag(); }
    Critical(const Critical &) = delete;
    Critical &operator=(const Critical &) = delete;
};

bool usable(const OS_UART *u) { return u != nullptr && u->open != 0u; }

INT32U ring_used(const OS_UART *u) { return u->rx_head - u->rx_tail; }

// pre: interrupt level, or interrupts disabled. Copies up to len bytes of
// the ring into out.
INT32U ring_take(OS_UART *u, INT8U *out, INT32U len) {
    INT32U n = 0u;
    while (n < len && u->rx_tail != u->rx_head) {
        out[n++] = u->rx_buf[u->rx_tail % u->rx_size];
        u->rx_tail++;
    }
    return n;
}

// pre: interrupts disabled. Puts up to len bytes into the transmit FIFO.
INT32U fifo_put(OS_UART_FIFO *f, const INT8U *in, INT32U len) {
    const INT32U head = f->head; // only the driver writes it
    const INT32U room = kFifoSize - (head - load(f->tail));
    const INT32U n = len < room ? len : room;
    for (INT32U i = 0u; i < n; i++) {
        f->data[(head + i) % kFifoSize] = in[i];
    }
    store(f->head, head + n);
    return n;
}

// Interrupt level. Moves the receive FIFO into the ring: a byte that finds
// the ring full is counted and dropped, the ring's bytes are kept.
INT32U drain_rx(OS_UART *u) {
    OS_UART_FIFO *f = &u->rx_fifo;
    const INT32U head = load(f->head);
    INT32U tail = f->tail; // only the driver writes it
    INT32U stored = 0u;
    for (; tail != head; tail++) {
        const INT8U b = f->data[tail % kFifoSize];
        if (ring_used(u) == u->rx_size) {
            u->overruns++;
            continue;
        }
        u->rx_buf[u->rx_head % u->rx_size] = b;
        u->rx_head++;
        stored++;
        if (u->rx_hook != nullptr) {
            u->rx_hook(u->rx_hook_arg, b);
        }
    }
    // The space before the tail: a device that reads the tail and then the
    // space (uart_linux.cpp) never sees the FIFO emptied with the ring's old,
    // larger space, which would let it put in more than the ring can take.
    store(u->rx_space, u->rx_size - ring_used(u));
    store(f->tail, tail);
    return stored;
}

// pre: interrupts disabled. After a read: the ring's new free space for a
// device with flow control; true when it may have been holding back (less
// than a FIFO was free) and so must be told.
bool publish_space(OS_UART *u) {
    const INT32U before = load(u->rx_space);
    store(u->rx_space, u->rx_size - ring_used(u));
    return before < kFifoSize;
}

// Task level: remaining ticks of a wait that began at `start`; 0 when a
// bounded wait is over (timeout 0 waits for ever: 0 is returned as 0).
bool time_left(INT32U start, INT16U timeout, INT16U *left) {
    if (timeout == 0u) {
        *left = 0u;
        return true;
    }
    const INT32U spent = OSTimeGet() - start;
    if (spent >= timeout) {
        return false;
    }
    *left = static_cast<INT16U>(timeout - spent);
    return true;
}

void take_stale_posts(OS_EVENT *sem) {
    while (OSSemAccept(sem) > 0u) {
    }
}

// Task level: pends on sem for what is left of the wait. OS_ERR_NONE when a
// post came (the caller looks again), else the pend's code.
INT8U pend_left(OS_EVENT *sem, INT32U start, INT16U timeout) {
    INT16U left;
    if (!time_left(start, timeout, &left)) {
        return OS_ERR_TIMEOUT;
    }
    INT8U err;
    OSSemPend(sem, left, &err);
    return err;
}

INT8U task_checks(const OS_UART *u, const void *buf, INT32U len, const INT8U *err) {
    if (u == nullptr || buf == nullptr || len == 0u || err == nullptr) {
        return OS_ERR_PDATA_NULL;
    }
    if (u->open == 0u) {
        return OS_UART_ERR_CLOSED;
    }
    if (OSIntNesting > 0u) {
        return OS_ERR_PEND_ISR;
    }
    return OS_ERR_NONE;
}

bool tx_done(const OS_UART *u) {
    return load(u->tx_fifo.head) == load(u->tx_fifo.tail) && load(u->tx_busy) == 0u;
}

} // namespace

INT8U OSUartInit(OS_UART *u, INT8U line, INT8U *rx_buf, INT32U rx_size, OS_UART_KICK kick,
                 void *dev) {
    if (u == nullptr || rx_buf == nullptr || rx_size == 0u || kick == nullptr) {
        return OS_ERR_PDATA_NULL;
    }
    if (u->open != 0u) {
        return OS_UART_ERR_OPEN;
    }
    OS_EVENT *rx = OSSemCreate(0u);
    OS_EVENT *tx = rx != nullptr ? OSSemCreate(0u) : nullptr;
    if (tx == nullptr) {
        INT8U err;
        if (rx != nullptr) {
            (void)OSSemDel(rx, OS_DEL_ALWAYS, &err);
        }
        return OS_ERR_PEVENT_NULL;
    }
    *u = OS_UART{};
    u->kick = kick;
    u->dev = dev;
    u->rx_buf = rx_buf;
    u->rx_size = rx_size;
    u->rx_space = rx_size;
    u->rx_sem = rx;
    u->tx_sem = tx;
    u->line = line;
    u->open = 1u;
    return OS_ERR_NONE;
}

void OSUartDeinit(OS_UART *u) {
    if (!usable(u)) {
        return;
    }
    u->open = 0u;
    // Deleted with OS_DEL_ALWAYS, each waiter is readied, finds the UART
    // closed and returns OS_UART_ERR_CLOSED.
    INT8U err;
    (void)OSSemDel(u->rx_sem, OS_DEL_ALWAYS, &err);
    (void)OSSemDel(u->tx_sem, OS_DEL_ALWAYS, &err);
    u->rx_sem = nullptr;
    u->tx_sem = nullptr;
}

void OSUartIsr(OS_UART *u) {
    if (!usable(u)) {
        return;
    }
    const INT32U cause =
        std::atomic_ref<INT32U>(u->irq_pending).exchange(0u, std::memory_order_acq_rel);
    if ((cause & OS_UART_IRQ_RX) != 0u) {
        const bool was_empty = ring_used(u) == 0u;
        if (drain_rx(u) > 0u && was_empty) {
            (void)OSSemPost(u->rx_sem);
        }
        u->kick(u); // the receive FIFO has room again
    }
    if ((cause & OS_UART_IRQ_TX) != 0u) {
        (void)OSSemPost(u->tx_sem);
    }
}

INT32U OSUartRead(OS_UART *u, void *buf, INT32U len, INT16U timeout, INT8U *err) {
    const INT8U bad = task_checks(u, buf, len, err);
    if (bad != OS_ERR_NONE) {
        if (err != nullptr) {
            *err = bad;
        }
        return 0u;
    }
    const INT32U start = OSTimeGet();
    bool timed_out = false; // one look more after the wait ended: a byte of its last tick
    for (;;) {
        take_stale_posts(u->rx_sem);
        INT32U got;
        bool tell;
        {
            Critical cs;
            got = ring_take(u, static_cast<INT8U *>(buf), len);
            tell = got > 0u && publish_space(u);
        }
        if (tell) {
            u->kick(u);
        }
        if (got > 0u || timed_out) {
            *err = got > 0u ? OS_ERR_NONE : OS_ERR_TIMEOUT;
            return got;
        }
        const INT8U pend = pend_left(u->rx_sem, start, timeout);
        if (u->open == 0u) {
            *err = OS_UART_ERR_CLOSED;
            return 0u;
        }
        if (pend != OS_ERR_NONE && pend != OS_ERR_TIMEOUT) {
            *err = pend;
            return 0u;
        }
        timed_out = pend == OS_ERR_TIMEOUT;
    }
}

INT32U OSUartWrite(OS_UART *u, const void *buf, INT32U len, INT16U timeout, INT8U *err) {
    const INT8U bad = task_checks(u, buf, len, err);
    if (bad != OS_ERR_NONE) {
        if (err != nullptr) {
            *err = bad;
        }
        return 0u;
    }
    const INT8U *in = static_cast<const INT8U *>(buf);
    INT32U done = 0u;
    INT32U start = OSTimeGet();
    for (;;) {
        take_stale_posts(u->tx_sem);
        INT32U put;
        {
            Critical cs;
            put = fifo_put(&u->tx_fifo, in + done, len - done);
        }
        if (put > 0u) {
            done += put;
            u->kick(u);
            start = OSTimeGet(); // the timeout counts time without room
        }
        if (done == len) {
            *err = OS_ERR_NONE;
            return done;
        }
        const INT8U pend = pend_left(u->tx_sem, start, timeout);
        if (u->open == 0u) {
            *err = OS_UART_ERR_CLOSED;
            return done;
        }
        if (pend != OS_ERR_NONE) {
            *err = pend;
            return done;
        }
    }
}

INT8U OSUartFlush(OS_UART *u, INT16U timeout) {
    if (u == nullptr) {
        return OS_ERR_PDATA_NULL;
    }
    if (u->open == 0u) {
        return OS_UART_ERR_CLOSED;
    }
    if (OSIntNesting > 0u) {
        return OS_ERR_PEND_ISR;
    }
    const INT32U start = OSTimeGet();
    for (;;) {
        take_stale_posts(u->tx_sem);
        if (tx_done(u)) {
            return OS_ERR_NONE;
        }
        const INT8U pend = pend_left(u->tx_sem, start, timeout);
        if (u->open == 0u) {
            return OS_UART_ERR_CLOSED;
        }
        if (pend == OS_ERR_TIMEOUT && tx_done(u)) {
            return OS_ERR_NONE;
        }
        if (pend != OS_ERR_NONE) {
            return pend;
        }
    }
}

INT32U OSUartRxAvail(OS_UART *u) {
    if (!usable(u)) {
        return 0u;
    }
    Critical cs;
    return ring_used(u);
}

INT32U OSUartOverruns(OS_UART *u) {
    if (!usable(u)) {
        return 0u;
    }
    Critical cs;
    return u->overruns;
}

INT8U OSUartSetRxHook(OS_UART *u, OS_UART_RX_HOOK fn, void *arg) {
    if (u == nullptr) {
        return OS_ERR_PDATA_NULL;
    }
    if (u->open == 0u) {
        return OS_UART_ERR_CLOSED;
    }
    Critical cs;
    u->rx_hook = fn;
    u->rx_hook_arg = arg;
    return OS_ERR_NONE;
}
