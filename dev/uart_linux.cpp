/*
 * uart_linux.cpp - the UART's devices on the Linux port (uart_linux.h).
 *
 * Principle of operation. One record per interrupt line (a UART owns its
 * line). The host thread is the hardware: it never calls a kernel service,
 * only OSPortRaiseLine, and shares with the driver nothing but the FIFOs,
 * irq_pending and tx_busy of the OS_UART (atomic). It waits in poll for
 *  - the doorbell (an eventfd the driver writes after it fills the transmit
 *    FIFO or empties the receive FIFO),
 *  - the descriptor, readable while the receive FIFO has room, writable
 *    while the thread holds bytes taken from the transmit FIFO,
 *  - a listening socket, while no peer is connected.
 * Receive: read at most the FIFO's room, put it in, raise the line with
 * OS_UART_IRQ_RX. Transmit: take the FIFO's bytes (tx_busy set first), raise
 * the line with OS_UART_IRQ_TX (room again), write them out, and once the
 * FIFO is still empty clear tx_busy and raise OS_UART_IRQ_TX (done).
 * The thread is started from main with every signal blocked, so it runs
 * freely (not in a task's thread group) and no signal ends its poll.
 */
#include "uart_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os_cpu.h"

namespace {

enum class Kind { pty, stdio, tcp, tcp_listen, unix_connect, unix_listen };

// One direction's pacing at a baud rate. A burst keeps an absolute
// schedule: its k-th byte moves no sooner than start + k byte times, and a
// wake-up that comes late moves the bytes that fell due meanwhile, so the
// line keeps its rate however late the thread runs. The schedule starts
// again only once the line has had nothing to carry (idle), so bytes that
// come after a pause are not sent at once to make up for it.
struct Pace {
    INT64U start = 0u; // CLOCK_MONOTONIC ns at which the burst began
    INT64U moved = 0u; // bytes of the burst moved so far
    bool idle = true;  // nothing on the line: the next bytes begin a burst
};

struct Dev {
    OS_UART *u = nullptr;
    Kind kind = Kind::pty;
    int rfd = -1; // the descriptor read (the peer's socket, the terminal)
    int wfd = -1; // the descriptor written (the same, or standard output)
    int listen_fd = -1;
    int keep_fd = -1; // the terminal's other end, kept open: no hang-up while nobody has it
    int bell = -1;    // eventfd: the driver's doorbell
    bool rx_end = false;
    pthread_t thread{};
    bool stop = false; // set by OSUartClose, read by the host thread (atomically)
    INT8U tx[OS_UART_FIFO_SIZE];
    INT32U tx_len = 0u;
    INT32U tx_off = 0u;
    char where[108] = "";
    INT32U baud = 0u; // 0: as fast as the descriptor goes
    bool flow = true; // hold the peer back while the ring is full
    Pace rx_pace;
    Pace tx_pace;
};

Dev g_dev[8];
int g_opened; // UARTs opened so far, for the start line's number

INT32U load(const INT32U &v) {
    return std::atomic_ref<INT32U>(const_cast<INT32U &>(v)).load(std::memory_order_acquire);
}
void store(INT32U &v, INT32U x) { std::atomic_ref<INT32U>(v).store(x, std::memory_order_release); }

INT64U now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<INT64U>(ts.tv_sec) * 1000000000u + static_cast<INT64U>(ts.tv_nsec);
}

constexpr INT64U kByteNsBaud = 10000000000u; // ns of ten bits at 1 baud

// ns the line takes for n bytes, rounded up; split so that no product
// overflows however long a burst runs.
INT64U line_ns(INT32U baud, INT64U n) {
    return n / baud * kByteNsBaud + (n % baud * kByteNsBaud + baud - 1u) / baud;
}

// Bytes that may move at t: those whose ten bits have passed on the line
// since the burst began, less those moved. Unpaced: any number.
INT64U pace_due(const Dev *d, const Pace &p, INT64U t) {
    if (d->baud == 0u) {
        return ~INT64U{0};
    }
    if (p.idle || t <= p.start) {
        return 0u;
    }
    const INT64U e = t - p.start;
    const INT64U carried = e / kByteNsBaud * d->baud + e % kByteNsBaud * d->baud / kByteNsBaud;
    return carried > p.moved ? carried - p.moved : 0u;
}

// When the burst's next byte falls due.
INT64U pace_next(const Dev *d, const Pace &p) { return p.start + line_ns(d->baud, p.moved + 1u); }

// Bytes come to an idle line: a burst begins at t, or when the line has
// carried the last burst's bytes if it has not yet.
void pace_begin(const Dev *d, Pace *p, INT64U t) {
    if (d->baud == 0u) {
        return;
    }
    const INT64U free_at = p->start + line_ns(d->baud, p->moved);
    p->start = t > free_at ? t : free_at;
    p->moved = 0u;
    p->idle = false;
}

// Milliseconds poll may wait for the earlier of two due times (0: none):
// -1 when neither direction waits for its time.
int pace_wait(INT64U t, INT64U rx_until, INT64U tx_until) {
    const INT64U until =
        rx_until == 0u || (tx_until != 0u && tx_until < rx_until) ? tx_until : rx_until;
    return until == 0u ? -1 : until <= t ? 0 : static_cast<int>((until - t) / 1000000u + 1u);
}

void raise_irq(Dev *d, INT32U cause) {
    std::atomic_ref<INT32U>(d->u->irq_pending).fetch_or(cause, std::memory_order_acq_rel);
    (void)OSPortRaiseLine(d->u->line);
}

void ring_bell(OS_UART *u) {
    Dev *d = static_cast<Dev *>(u->dev);
    const uint64_t one = 1u;
    (void)!write(d->bell, &one, sizeof one);
}

template <int L> void line_isr() { OSUartIsr(g_dev[L].u); }
constexpr OS_ISR_FN kIsr[8] = {nullptr,     line_isr<1>, line_isr<2>, line_isr<3>,
                               line_isr<4>, line_isr<5>, line_isr<6>, line_isr<7>};

bool connected(const Dev *d) { return d->rfd >= 0; }

// Bytes the receive FIFO can take now: its room and, with flow control, no
// more than the ring has space for beside what the FIFO holds. The FIFO's
// tail is read before the ring's space, which the handler stores first:
// the space is never older than the tail, so never too large.
INT32U rx_room(const Dev *d) {
    const OS_UART *u = d->u;
    const INT32U held = load(u->rx_fifo.head) - load(u->rx_fifo.tail);
    const INT32U room = OS_UART_FIFO_SIZE - held;
    if (!d->flow) {
        return room;
    }
    const INT32U space = load(u->rx_space);
    const INT32U credit = space > held ? space - held : 0u;
    return credit < room ? credit : room;
}

// Flow control holds the peer back: the ring has no room beside what the
// receive FIFO holds, so the line carries nothing until it has.
bool rx_held(const Dev *d) {
    const OS_UART *u = d->u;
    const INT32U held = load(u->rx_fifo.head) - load(u->rx_fifo.tail);
    return d->flow && load(u->rx_space) <= held;
}

// Host thread. The peer has gone: a listening device waits for the next one.
void peer_gone(Dev *d) {
    if (d->kind == Kind::tcp_listen || d->kind == Kind::unix_listen) {
        close(d->rfd);
        d->rfd = d->wfd = -1;
        return;
    }
    d->rx_end = true;
}

// Reads what the FIFO has room for and the line has carried (1 or more).
void receive(Dev *d) {
    OS_UART_FIFO *f = &d->u->rx_fifo;
    INT8U buf[OS_UART_FIFO_SIZE];
    const INT64U due = pace_due(d, d->rx_pace, now_ns());
    const INT32U room = rx_room(d);
    const size_t want = due < room ? static_cast<size_t>(due) : room;
    if (want == 0u) {
        return; // a read of nothing would look like the peer's end
    }
    const ssize_t n = read(d->rfd, buf, want);
    if (n > 0) {
        const INT32U head = f->head; // only this thread writes it
        for (ssize_t i = 0; i < n; i++) {
            f->data[(head + static_cast<INT32U>(i)) % OS_UART_FIFO_SIZE] = buf[i];
        }
        store(f->head, head + static_cast<INT32U>(n));
        d->rx_pace.moved += static_cast<INT64U>(n);
        raise_irq(d, OS_UART_IRQ_RX);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        peer_gone(d);
    }
}

// Takes the transmit FIFO's bytes when the thread holds none. tx_busy is
// set before the FIFO's tail moves, so the FIFO is never seen empty with
// tx_busy 0 while bytes are held; it is cleared, with a transmit
// interrupt, once the held bytes are out and the FIFO is still empty.
// Bytes taken after the transmitter ran dry begin a burst at t.
void take_tx(Dev *d, INT64U t) {
    if (d->tx_off < d->tx_len) {
        return;
    }
    OS_UART_FIFO *f = &d->u->tx_fifo;
    const INT32U head = load(f->head);
    const INT32U tail = f->tail; // only this thread writes it
    d->tx_len = head - tail;
    d->tx_off = 0u;
    if (d->tx_len == 0u) {
        d->tx_pace.idle = true;
        if (load(d->u->tx_busy) != 0u) {
            store(d->u->tx_busy, 0u);
            raise_irq(d, OS_UART_IRQ_TX);
        }
        return;
    }
    if (d->tx_pace.idle) {
        pace_begin(d, &d->tx_pace, t);
    }
    store(d->u->tx_busy, 1u);
    for (INT32U i = 0u; i < d->tx_len; i++) {
        d->tx[i] = f->data[(tail + i) % OS_UART_FIFO_SIZE];
    }
    store(f->tail, head);
    raise_irq(d, OS_UART_IRQ_TX);
}

// Writes the held bytes the line has carried (1 or more).
void transmit(Dev *d) {
    const bool sock = d->kind != Kind::pty && d->kind != Kind::stdio;
    const INT8U *p = d->tx + d->tx_off;
    const INT64U due = pace_due(d, d->tx_pace, now_ns());
    const INT32U held = d->tx_len - d->tx_off;
    const size_t n = due < held ? static_cast<size_t>(due) : held;
    const ssize_t w = sock ? send(d->wfd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) : write(d->wfd, p, n);
    if (w > 0) {
        d->tx_off += static_cast<INT32U>(w);
        d->tx_pace.moved += static_cast<INT64U>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        d->tx_off = d->tx_len; // nobody to send to: the bytes are gone, as on a wire
        peer_gone(d);
    }
}

void accept_peer(Dev *d) {
    const int fd = accept4(d->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        d->rfd = d->wfd = fd;
        d->rx_end = false;
        d->rx_pace = Pace{};
        d->tx_pace = Pace{};
    }
}

// One pass of the host thread over a connected device at t: what poll
// watches, and how long it may wait.
struct Pass {
    pollfd p[3];
    int wait = -1;
    bool rx_look = false; // the receiver is due: see whether bytes are there, wait for none
};

// The receiver's part. Paced and due, the descriptor is only looked at: if
// nothing is there the line has gone idle, and the next bytes begin a burst
// a byte time after they come (the first must cross the line too).
INT64U plan_rx(Dev *d, INT64U t, Pass *s) {
    if (d->rx_end) {
        return 0u;
    }
    if (d->baud != 0u && rx_held(d)) {
        d->rx_pace.idle = true; // the peer is held back: the line stops
        return 0u;
    }
    if (rx_room(d) == 0u) {
        return 0u; // the FIFO is full: the doorbell says when it is not
    }
    if (d->baud != 0u && !d->rx_pace.idle && pace_due(d, d->rx_pace, t) == 0u) {
        return pace_next(d, d->rx_pace);
    }
    s->p[1] = {d->rfd, POLLIN, 0};
    s->rx_look = d->baud != 0u && !d->rx_pace.idle;
    return 0u;
}

// The transmitter's part: its held bytes, once the line has carried one.
INT64U plan_tx(Dev *d, INT64U t, Pass *s) {
    if (d->tx_off >= d->tx_len) {
        return 0u;
    }
    if (pace_due(d, d->tx_pace, t) == 0u) {
        return pace_next(d, d->tx_pace);
    }
    s->p[2] = {d->wfd, POLLOUT, 0};
    return 0u;
}

Pass plan(Dev *d) {
    Pass s{{{d->bell, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}}};
    if (!connected(d)) {
        s.p[1] = {d->listen_fd, POLLIN, 0};
        return s;
    }
    const INT64U t = now_ns();
    take_tx(d, t);
    const INT64U rx_until = plan_rx(d, t, &s);
    const INT64U tx_until = plan_tx(d, t, &s);
    s.wait = s.rx_look ? 0 : pace_wait(t, rx_until, tx_until);
    return s;
}

// The receiver after poll: bytes to read, bytes that begin a burst, or a
// due line with nothing on it.
void after_rx(Dev *d, const Pass &s) {
    if ((s.p[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        d->rx_pace.idle = d->rx_pace.idle || s.rx_look;
    } else if (d->baud != 0u && d->rx_pace.idle) {
        pace_begin(d, &d->rx_pace, now_ns());
    } else {
        receive(d);
    }
}

void *host_thread(void *arg) {
    Dev *d = static_cast<Dev *>(arg);
    while (!std::atomic_ref<bool>(d->stop).load()) {
        Pass s = plan(d);
        if (poll(s.p, 3, s.wait) < 0) {
            continue;
        }
        if ((s.p[0].revents & POLLIN) != 0) {
            uint64_t v;
            (void)!read(d->bell, &v, sizeof v);
        }
        if (!connected(d)) {
            if ((s.p[1].revents & POLLIN) != 0) {
                accept_peer(d);
            }
            continue;
        }
        after_rx(d, s);
        if (connected(d) && (s.p[2].revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
            transmit(d);
        }
    }
    return nullptr;
}

/* ---- Opening ----------------------------------------------------------- */

bool starts(const char *s, const char *prefix, const char **rest) {
    const size_t n = std::strlen(prefix);
    if (std::strncmp(s, prefix, n) != 0) {
        return false;
    }
    *rest = s + n;
    return true;
}

bool parse_port(const char *s, INT16U *port) {
    char *end;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (*s == '\0' || *end != '\0' || errno != 0 || v < 0 || v > 65535) {
        return false;
    }
    *port = static_cast<INT16U>(v);
    return true;
}

INT8U host_error() { return OS_UART_ERR_HOST; }

INT8U open_pty(Dev *d) {
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (m < 0) {
        return host_error();
    }
    char path[64];
    termios t;
    int s = -1;
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, path, sizeof path) != 0 ||
        (s = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 || tcgetattr(s, &t) != 0) {
        const int e = errno;
        close(m);
        if (s >= 0) {
            close(s);
        }
        errno = e;
        return host_error();
    }
    cfmakeraw(&t); // bytes pass as they are: no echo, no line editing
    (void)tcsetattr(s, TCSANOW, &t);
    d->rfd = d->wfd = m;
    d->keep_fd = s;
    std::snprintf(d->where, sizeof d->where, "%s", path);
    return OS_ERR_NONE;
}

// A stream socket bound to sa and listening for one peer, or connected to
// sa and non-blocking. The descriptor, or -1 with errno.
int stream_socket(const sockaddr *sa, socklen_t len, bool listen_mode) {
    const int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (sa->sa_family == AF_INET) {
        const int one = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    const bool ok =
        listen_mode ? bind(fd, sa, len) == 0 && listen(fd, 1) == 0 : connect(fd, sa, len) == 0;
    if (!ok) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!listen_mode) {
        (void)fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    return fd;
}

INT8U open_tcp(Dev *d, const char *rest, bool listen_mode) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    INT16U port;
    char host[64] = "127.0.0.1";
    const char *colon = std::strrchr(rest, ':');
    if (!listen_mode) {
        if (colon == nullptr || static_cast<size_t>(colon - rest) >= sizeof host) {
            return OS_UART_ERR_SPEC;
        }
        std::memcpy(host, rest, static_cast<size_t>(colon - rest));
        host[colon - rest] = '\0';
        rest = colon + 1;
    }
    if (!parse_port(rest, &port) || inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
        (!listen_mode && port == 0u)) {
        return OS_UART_ERR_SPEC;
    }
    a.sin_port = htons(port);
    const int fd = stream_socket(reinterpret_cast<const sockaddr *>(&a), sizeof a, listen_mode);
    if (fd < 0) {
        return host_error();
    }
    if (listen_mode) {
        socklen_t len = sizeof a;
        (void)getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        d->listen_fd = fd;
        std::snprintf(d->where, sizeof d->where, "127.0.0.1:%u",
                      static_cast<unsigned>(ntohs(a.sin_port)));
    } else {
        d->rfd = d->wfd = fd;
    }
    return OS_ERR_NONE;
}

INT8U open_unix(Dev *d, const char *path, bool listen_mode) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (*path == '\0' || std::strlen(path) >= sizeof a.sun_path) {
        return OS_UART_ERR_SPEC;
    }
    std::strcpy(a.sun_path, path);
    struct stat st;
    if (listen_mode && lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return host_error();
        }
        (void)unlink(path);
    }
    const int fd = stream_socket(reinterpret_cast<const sockaddr *>(&a), sizeof a, listen_mode);
    if (fd < 0) {
        return host_error();
    }
    if (listen_mode) {
        d->listen_fd = fd;
        std::snprintf(d->where, sizeof d->where, "%s", path);
    } else {
        d->rfd = d->wfd = fd;
    }
    return OS_ERR_NONE;
}

// The options after the device, each after a comma: "baud=N" (1 to
// 10,000,000) and "flow=none".
bool parse_options(Dev *d, const char *opts) {
    while (*opts == ',') {
        const char *rest;
        char *end;
        if (starts(opts, ",flow=none", &rest) && (*rest == '\0' || *rest == ',')) {
            d->flow = false;
            opts = rest;
            continue;
        }
        if (!starts(opts, ",baud=", &rest)) {
            return false;
        }
        errno = 0;
        const long v = std::strtol(rest, &end, 10);
        if (end == rest || (*end != '\0' && *end != ',') || errno != 0 || v < 1 || v > 10000000) {
            return false;
        }
        d->baud = static_cast<INT32U>(v);
        opts = end;
    }
    return *opts == '\0';
}

INT8U open_device(Dev *d, const char *full) {
    char spec[160];
    const char *comma = std::strchr(full, ',');
    const size_t len = comma != nullptr ? static_cast<size_t>(comma - full) : std::strlen(full);
    if (len >= sizeof spec || !parse_options(d, full + len)) {
        return OS_UART_ERR_SPEC;
    }
    std::memcpy(spec, full, len);
    spec[len] = '\0';
    const char *rest;
    if (std::strcmp(spec, "pty") == 0) {
        d->kind = Kind::pty;
        return open_pty(d);
    }
    if (std::strcmp(spec, "stdio") == 0) {
        d->kind = Kind::stdio;
        d->rfd = STDIN_FILENO;
        d->wfd = STDOUT_FILENO;
        return OS_ERR_NONE;
    }
    if (starts(spec, "tcp-listen:", &rest)) {
        d->kind = Kind::tcp_listen;
        return open_tcp(d, rest, true);
    }
    if (starts(spec, "tcp:", &rest)) {
        d->kind = Kind::tcp;
        return open_tcp(d, rest, false);
    }
    if (starts(spec, "unix-listen:", &rest)) {
        d->kind = Kind::unix_listen;
        return open_unix(d, rest, true);
    }
    if (starts(spec, "unix:", &rest)) {
        d->kind = Kind::unix_connect;
        return open_unix(d, rest, false);
    }
    return OS_UART_ERR_SPEC;
}

void close_fds(Dev *d) {
    const int own[] = {d->kind == Kind::stdio ? -1 : d->rfd, d->listen_fd, d->keep_fd, d->bell};
    for (int fd : own) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (d->kind == Kind::unix_listen && d->where[0] != '\0') {
        (void)unlink(d->where);
    }
}

// The thread starts with every signal blocked: the port's line, tick and
// hold signals are for its own threads, and a key or a kill to the program
// is the main thread's to take.
bool start_thread(Dev *d) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = pthread_create(&d->thread, nullptr, host_thread, d);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = rc;
    return rc == 0;
}

INT8U open_checks(const OS_UART *u, const char *spec, INT8U line, const INT8U *rx_buf,
                  INT32U rx_size) {
    if (u == nullptr || spec == nullptr || rx_buf == nullptr || rx_size == 0u) {
        return OS_ERR_PDATA_NULL;
    }
    if (hInterruptThread == 0 || OSRunning != 0u) {
        return OS_UART_ERR_CONTEXT;
    }
    if (line == 0u || line > 7u || PC_IntVectGet(line) != reinterpret_cast<void *>(OSDummyISR) ||
        g_dev[line].u != nullptr) {
        return OS_UART_ERR_LINE;
    }
    if (u->open != 0u) {
        return OS_UART_ERR_OPEN;
    }
    return OS_ERR_NONE;
}

} // namespace

INT8U OSUartOpen(OS_UART *u, const char *spec, INT8U line, INT8U *rx_buf, INT32U rx_size) {
    INT8U err = open_checks(u, spec, line, rx_buf, rx_size);
    if (err != OS_ERR_NONE) {
        return err;
    }
    Dev *d = &g_dev[line];
    *d = Dev{};
    err = open_device(d, spec);
    if (err == OS_ERR_NONE && (d->bell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
        err = host_error();
    }
    if (err == OS_ERR_NONE) {
        err = OSUartInit(u, line, rx_buf, rx_size, ring_bell, d);
    }
    if (err == OS_ERR_NONE) {
        d->u = u;
        if (!start_thread(d)) {
            const int e = errno;
            OSUartDeinit(u);
            d->u = nullptr;
            errno = e;
            err = host_error();
        }
    }
    if (err != OS_ERR_NONE) {
        const int e = errno;
        close_fds(d);
        *d = Dev{};
        errno = e;
        return err;
    }
    PC_IntVectSet(line, kIsr[line]);
    g_opened++;
    if (d->where[0] != '\0') {
        std::printf("Orvalk UART%d: %s\n", g_opened, d->where);
        std::fflush(stdout);
    }
    return OS_ERR_NONE;
}

INT8U OSUartClose(OS_UART *u) {
    if (u == nullptr) {
        return OS_ERR_PDATA_NULL;
    }
    if (u->open == 0u || u->line > 7u || g_dev[u->line].u != u) {
        return OS_UART_ERR_CLOSED;
    }
    Dev *d = &g_dev[u->line];
    PC_IntVectSet(u->line, OSDummyISR);
    std::atomic_ref<bool>(d->stop).store(true);
    ring_bell(u);
    pthread_join(d->thread, nullptr);
    close_fds(d);
    *d = Dev{};
    OSUartDeinit(u);
    return OS_ERR_NONE;
}

const char *OSUartWhere(const OS_UART *u) {
    if (u == nullptr || u->open == 0u || u->line > 7u || g_dev[u->line].u != u) {
        return "";
    }
    return g_dev[u->line].where;
}
