/*
 * port_streams.cpp - the receives and writes a stop returns early (a stream
 * receive that waits for more than has come, a blocking write to a pipe,
 * FIFO, terminal or stream socket, recvmmsg and sendmmsg between two
 * messages), and the timed read of a terminal, which a stop restarts whole:
 * the rest is done as a plain thread's call would have done it (the why:
 * port_restart.cpp).
 */
// This file defines the library's plain names and, on i386, their 64-bit
// twins side by side: built with a project's -D_TIME_BITS=64 or
// -D_FILE_OFFSET_BITS=64, the headers would rename the plain ones onto the
// twins (sendfile onto sendfile64, sigtimedwait onto __sigtimedwait64).
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include "port_restart.h"

namespace os_cpu_impl {
namespace {

// Terminals set up for a timed read (non-canonical, VMIN 0, VTIME above 0),
// marked by tcsetattr. Linux restarts such a read with the whole VTIME after
// every stop, so that under a stop at every tick it would never time out; in
// a task it waits with poll instead, which Linux restarts with what is left.
constexpr int kTtyMarks = 1024;
std::atomic<bool> g_timed_tty[kTtyMarks];

bool timed_read_mode(const struct termios &t) {
    return (t.c_lflag & ICANON) == 0 && t.c_cc[VMIN] == 0 && t.c_cc[VTIME] != 0;
}

bool marked_tty(int fd) {
    return fd >= 0 && fd < kTtyMarks && g_timed_tty[fd].load(std::memory_order_relaxed) &&
           held_with() != nullptr;
}

// After a handler cut the wait short: true if a plain thread's read would
// have been restarted, that is, if every handler that can run in this thread
// asked for SA_RESTART. Left out: the port's own end signals (the interrupt
// key, SIGTERM, SIGHUP, the stop key), which end the system or print one
// line, and the faults, which no wait sees.
bool handlers_restart() {
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    for (int sig = 1; sig < NSIG; ++sig) {
        switch (sig) {
        case SIGINT:
        case SIGTERM:
        case SIGHUP:
        case SIGTSTP:
        case SIGQUIT:
        case SIGSEGV:
        case SIGBUS:
        case SIGILL:
        case SIGFPE:
        case SIGABRT:
        case SIGTRAP:
        case SIGSYS:
            continue;
        default:
            break;
        }
        if (sigismember(&blocked, sig) == 1) {
            continue;
        }
        struct sigaction sa {};
        if (sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_DFL ||
            sa.sa_handler == SIG_IGN) {
            continue;
        }
        if ((sa.sa_flags & SA_RESTART) == 0) {
            return false;
        }
    }
    return true;
}

// The timed read of a marked terminal in a task: what is there once data
// has come, 0 once VTIME has passed without any, as Linux's own read; a
// handler without SA_RESTART ends it with EINTR, one with it starts the wait
// again, whole, as Linux restarts the read. A descriptor that is no longer
// such a terminal (closed and used again, set up anew by other means) loses
// its mark and is read as it is (-2), and so is a read of nothing.
template <typename Read> ssize_t timed_tty_read(int fd, size_t n, Read read_now) {
    int saved = errno;
    struct termios t {};
    if (n == 0 || tcgetattr(fd, &t) != 0 || !timed_read_mode(t)) {
        if (n != 0) {
            g_timed_tty[fd].store(false);
        }
        errno = saved;
        return -2;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || (fl & O_NONBLOCK) == 0) {
        struct pollfd p {
            fd, POLLIN, 0
        };
        int r;
        while ((r = poll(&p, 1, static_cast<int>(t.c_cc[VTIME]) * 100)) < 0 && errno == EINTR &&
               handlers_restart()) {
        }
        if (r <= 0) {
            return r; // the time ran out (0), or EINTR or an error of poll's own
        }
    }
    errno = saved;
    return read_now();
}

// How much a receive of n bytes from fd with flags must wait for: n with
// MSG_WAITALL, the socket's SO_RCVLOWAT (at most n) otherwise; 0 when the
// call does not wait for more than it got (not a blocking stream socket,
// MSG_PEEK or MSG_DONTWAIT, or got enough).
size_t stream_wants(int fd, int flags, size_t n, size_t got) {
    if (got == 0 || got >= n || (flags & (MSG_DONTWAIT | MSG_PEEK)) != 0) {
        return 0;
    }
    int type = 0;
    socklen_t tl = sizeof type;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || (fl & O_NONBLOCK) != 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 ||
        type != SOCK_STREAM) {
        return 0;
    }
    if ((flags & MSG_WAITALL) != 0) {
        return n;
    }
    int lowat = 1;
    socklen_t ll = sizeof lowat;
    getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, &ll);
    size_t want = lowat > 1 ? static_cast<size_t>(lowat) : 1u;
    return want > got ? (want < n ? want : n) : 0;
}

// A receive from a stream socket that waits for more than has come
// (MSG_WAITALL, SO_RCVLOWAT) returns what it has when a stop falls into its
// wait: Linux takes the stop for a signal there. The rest is received, as a
// plain thread's call would have waited for it. more(at, len) receives len
// bytes at offset at of the caller's buffer, waiting for all of them.
template <typename More>
ssize_t stream_rest(int fd, int flags, size_t n, ssize_t rc, unsigned before, More more) {
    if (rc <= 0 || stops_now() == before) {
        return rc;
    }
    size_t want = stream_wants(fd, flags, n, static_cast<size_t>(rc));
    auto done = static_cast<size_t>(rc);
    while (done < want) {
        before = stops_now();
        ssize_t m = more(done, want - done);
        if (m <= 0) {
            break; // end of stream or an error: what came so far, as Linux returns it
        }
        done += static_cast<size_t>(m);
        if (stops_now() == before) {
            break; // short for a reason of its own
        }
    }
    return static_cast<ssize_t>(done);
}

// Receives len bytes at offset at of the buffers iov (cnt of them), piece by
// piece with take(p, size), which waits for all of its piece: what came, or
// the error of the first piece if nothing did.
template <typename Take>
ssize_t iov_rest(const struct iovec *iov, size_t cnt, size_t at, size_t len, Take take) {
    size_t done = 0;
    for (size_t i = 0; i < cnt && len > 0; ++i) {
        if (at >= iov[i].iov_len) {
            at -= iov[i].iov_len;
            continue;
        }
        size_t piece = iov[i].iov_len - at < len ? iov[i].iov_len - at : len;
        ssize_t m = take(static_cast<char *>(iov[i].iov_base) + at, piece);
        if (m < 0) {
            return done > 0 ? static_cast<ssize_t>(done) : m;
        }
        done += static_cast<size_t>(m);
        len -= static_cast<size_t>(m);
        at = 0;
        if (static_cast<size_t>(m) < piece) {
            break; // short: a stop, the timeout or the end of the stream
        }
    }
    return static_cast<ssize_t>(done);
}

size_t iov_total(const struct iovec *iov, size_t cnt) {
    size_t n = 0;
    for (size_t i = 0; i < cnt; ++i) {
        n += iov[i].iov_len;
    }
    return n;
}

// A blocking write to a pipe, FIFO, terminal or stream socket comes back
// with what it has moved when a signal falls into its wait, and Linux takes
// a stop for one there: the rest is written, as a plain thread's write
// would have waited to write it. Not a non-blocking descriptor (or
// MSG_DONTWAIT), whose partial counts are Linux's own, nor a file or any
// other device.
bool writes_whole(int fd, int flags) {
    if ((flags & MSG_DONTWAIT) != 0) {
        return false;
    }
    int fl = fcntl(fd, F_GETFL);
    struct stat st {};
    if (fl < 0 || (fl & O_NONBLOCK) != 0 || fstat(fd, &st) != 0) {
        return false;
    }
    if (S_ISFIFO(st.st_mode)) {
        return true;
    }
    if (S_ISCHR(st.st_mode)) {
        struct termios t {};
        return tcgetattr(fd, &t) == 0;
    }
    int type = 0;
    socklen_t tl = sizeof type;
    return S_ISSOCK(st.st_mode) && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 &&
           type == SOCK_STREAM;
}

// A write of n bytes that returned rc, begun when the task's stops were
// before: if a stop cut it short, more(at, len) writes on from offset at
// (len bytes at most; it returns what it wrote and sets *asked to what it
// tried) until all is written, an error ends it (the reader went away: what
// was written so far, as Linux returns it) or a piece comes back short with
// no stop in it (a reason of its own). errno is left as the caller had it.
template <typename More>
ssize_t write_rest(int fd, int flags, size_t n, ssize_t rc, unsigned before, More more) {
    if (rc <= 0 || static_cast<size_t>(rc) >= n || stops_now() == before ||
        !writes_whole(fd, flags)) {
        return rc;
    }
    int saved = errno;
    auto done = static_cast<size_t>(rc);
    while (done < n) {
        before = stops_now();
        size_t asked = 0;
        ssize_t m = more(done, n - done, &asked);
        if (m <= 0) {
            break;
        }
        done += static_cast<size_t>(m);
        if (static_cast<size_t>(m) < asked && stops_now() == before) {
            break;
        }
    }
    errno = saved;
    return static_cast<ssize_t>(done);
}

// Writes on from offset at of the buffers iov (cnt of them) with
// put(p, len), one buffer's rest at a time.
template <typename Put>
ssize_t iov_put(const struct iovec *iov, size_t cnt, size_t at, size_t *asked, Put put) {
    for (size_t i = 0; i < cnt; ++i) {
        if (at < iov[i].iov_len) {
            *asked = iov[i].iov_len - at;
            return put(static_cast<const char *>(iov[i].iov_base) + at, *asked);
        }
        at -= iov[i].iov_len;
    }
    *asked = 0;
    return 0;
}

// The rest of a stream receive begun at start: len bytes at p, waited for
// within what is left of the socket's receive timeout since then.
ssize_t receive_rest(int fd, void *p, size_t len, int flags, double start) {
    ORVALK_NEXT(recv);
    return socket_call_since(fd, SO_RCVTIMEO, start,
                             [&] { return real(fd, p, len, flags | MSG_WAITALL); });
}

// recvmsg through the library function real (the plain one, or i386's
// 64-bit time twin). The rest of a stream receive goes into the buffers
// after what came, by plain receives: not when the caller gave room for
// control messages, which the rest could carry (descriptors, credentials)
// and a plain receive would drop; that call comes back short, as it did.
template <typename Real> ssize_t recvmsg_via(Real real, int fd, struct msghdr *msg, int flags) {
    double start = monotonic_ms();
    unsigned before = stops_now();
    ssize_t rc = socket_call(fd, SO_RCVTIMEO, [&] { return real(fd, msg, flags); });
    // Read only now that Linux has taken msg (a bad one fails with EFAULT,
    // as in a plain thread); msg_control, not msg_controllen, which Linux
    // has set to what it filled.
    if (rc <= 0 || msg->msg_control != nullptr) {
        return rc;
    }
    size_t n = iov_total(msg->msg_iov, msg->msg_iovlen);
    return stream_rest(fd, flags, n, rc, before, [&](size_t at, size_t len) {
        return iov_rest(msg->msg_iov, msg->msg_iovlen, at, len, [&](void *p, size_t piece) {
            return receive_rest(fd, p, piece, flags, start);
        });
    });
}

// The rest of a write begun at start: len bytes at p, within what is left
// of the socket's send timeout since then (no timeout on anything else).
ssize_t write_on(int fd, const char *p, size_t len, double start) {
    ORVALK_NEXT(write);
    return socket_call_since(fd, SO_SNDTIMEO, start, [&] { return real(fd, p, len); });
}

// The same for a send with flags.
ssize_t send_rest(int fd, const char *p, size_t len, int flags, double start) {
    ORVALK_NEXT(send);
    return socket_call_since(fd, SO_SNDTIMEO, start, [&] { return real(fd, p, len, flags); });
}

// sendmsg through the library function real (the plain one, or i386's
// 64-bit time twin). The rest of a stream's message goes by plain sends: its
// control messages went with the first part.
template <typename Real>
ssize_t sendmsg_via(Real real, int fd, const struct msghdr *msg, int flags) {
    double start = monotonic_ms();
    unsigned before = stops_now();
    ssize_t rc = socket_call(fd, SO_SNDTIMEO, [&] { return real(fd, msg, flags); });
    if (rc <= 0) {
        return rc;
    }
    size_t n = iov_total(msg->msg_iov, msg->msg_iovlen);
    return write_rest(fd, flags, n, rc, before, [&](size_t at, size_t, size_t *asked) {
        return iov_put(msg->msg_iov, msg->msg_iovlen, at, asked, [&](const char *p, size_t len) {
            return send_rest(fd, p, len, flags, start);
        });
    });
}

} // namespace
} // namespace os_cpu_impl

using namespace os_cpu_impl;

extern "C" {

// Socket calls: only with SO_RCVTIMEO or SO_SNDTIMEO set does a stop cut
// them short.
ssize_t recv(int fd, void *buf, size_t n, int flags) {
    ORVALK_NEXT(recv);
    double start = monotonic_ms();
    unsigned before = stops_now();
    ssize_t rc = socket_call(fd, SO_RCVTIMEO, [&] { return real(fd, buf, n, flags); });
    return stream_rest(fd, flags, n, rc, before, [&](size_t at, size_t len) {
        return receive_rest(fd, static_cast<char *>(buf) + at, len, flags, start);
    });
}

ssize_t recvfrom(int fd, void *buf, size_t n, int flags, struct sockaddr *addr, socklen_t *len) {
    ORVALK_NEXT(recvfrom);
    double start = monotonic_ms();
    unsigned before = stops_now();
    ssize_t rc = socket_call(fd, SO_RCVTIMEO, [&] { return real(fd, buf, n, flags, addr, len); });
    return stream_rest(fd, flags, n, rc, before, [&](size_t at, size_t left) {
        return receive_rest(fd, static_cast<char *>(buf) + at, left, flags, start);
    });
}

ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
    ORVALK_NEXT(recvmsg);
    return recvmsg_via(real, fd, msg, flags);
}

ssize_t send(int fd, const void *buf, size_t n, int flags) {
    ORVALK_NEXT(send);
    double start = monotonic_ms();
    unsigned before = stops_now();
    ssize_t rc = socket_call(fd, SO_SNDTIMEO, [&] { return real(fd, buf, n, flags); });
    return write_rest(fd, flags, n, rc, before, [&](size_t at, size_t len, size_t *asked) {
        *asked = len;
        return send_rest(fd, static_cast<const char *>(buf) + at, len, flags, start);
    });
}

// On a stream socket the address is not used: the rest goes as by send.
ssize_t sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *addr,
               socklen_t len) {
    ORVALK_NEXT(sendto);
    double start = monotonic_ms();
    unsigned before = stops_now();
    ssize_t rc = socket_call(fd, SO_SNDTIMEO, [&] { return real(fd, buf, n, flags, addr, len); });
    return write_rest(fd, flags, n, rc, before, [&](size_t at, size_t left, size_t *asked) {
        *asked = left;
        return send_rest(fd, static_cast<const char *>(buf) + at, left, flags, start);
    });
}

ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
    ORVALK_NEXT(sendmsg);
    return sendmsg_via(real, fd, msg, flags);
}

// read and write reach a socket's timeout too. On anything else a stop
// restarts them by itself, and the wrapper costs a clock read and a test of
// the result.
ssize_t read(int fd, void *buf, size_t n) {
    ORVALK_NEXT(read);
    if (marked_tty(fd)) {
        ssize_t got = timed_tty_read(fd, n, [&] { return real(fd, buf, n); });
        if (got != -2) {
            return got;
        }
    }
    double start = monotonic_ms();
    unsigned before = stops_now();
    ssize_t rc = socket_call(fd, SO_RCVTIMEO, [&] { return real(fd, buf, n); });
    return stream_rest(fd, 0, n, rc, before, [&](size_t at, size_t left) {
        return receive_rest(fd, static_cast<char *>(buf) + at, left, 0, start);
    });
}

// A program built with _FORTIFY_SOURCE calls the library's checked twins
// of these wherever the compiler knows the buffer's size but not the count:
// they check as the library's do, then go through the wrappers above.
[[noreturn]] void __chk_fail(void);
ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen);
ssize_t __recv_chk(int fd, void *buf, size_t n, size_t buflen, int flags);
ssize_t __recvfrom_chk(int fd, void *buf, size_t n, size_t buflen, int flags, struct sockaddr *addr,
                       socklen_t *len);

ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
    if (n > buflen) {
        __chk_fail();
    }
    return read(fd, buf, n);
}

ssize_t __recv_chk(int fd, void *buf, size_t n, size_t buflen, int flags) {
    if (n > buflen) {
        __chk_fail();
    }
    return recv(fd, buf, n, flags);
}

ssize_t __recvfrom_chk(int fd, void *buf, size_t n, size_t buflen, int flags, struct sockaddr *addr,
                       socklen_t *len) {
    if (n > buflen) {
        __chk_fail();
    }
    return recvfrom(fd, buf, n, flags, addr, len);
}

ssize_t readv(int fd, const struct iovec *iov, int n) {
    ORVALK_NEXT(readv);
    if (n > 0 && marked_tty(fd)) {
        ssize_t got = timed_tty_read(fd, iov_total(iov, static_cast<size_t>(n)),
                                     [&] { return real(fd, iov, n); });
        if (got != -2) {
            return got;
        }
    }
    double start = monotonic_ms();
    unsigned before = stops_now();
    ssize_t rc = socket_call(fd, SO_RCVTIMEO, [&] { return real(fd, iov, n); });
    if (rc <= 0 || n <= 0) {
        return rc;
    }
    auto cnt = static_cast<size_t>(n);
    return stream_rest(fd, 0, iov_total(iov, cnt), rc, before, [&](size_t at, size_t len) {
        return iov_rest(iov, cnt, at, len, [&](void *p, size_t piece) {
            return receive_rest(fd, p, piece, 0, start);
        });
    });
}

ssize_t write(int fd, const void *buf, size_t n) {
    ORVALK_NEXT(write);
    double start = monotonic_ms();
    unsigned before = stops_now();
    ssize_t rc = socket_call(fd, SO_SNDTIMEO, [&] { return real(fd, buf, n); });
    return write_rest(fd, 0, n, rc, before, [&](size_t at, size_t len, size_t *asked) {
        *asked = len;
        return write_on(fd, static_cast<const char *>(buf) + at, len, start);
    });
}

ssize_t writev(int fd, const struct iovec *iov, int n) {
    ORVALK_NEXT(writev);
    double start = monotonic_ms();
    unsigned before = stops_now();
    ssize_t rc = socket_call(fd, SO_SNDTIMEO, [&] { return real(fd, iov, n); });
    if (rc <= 0 || n <= 0) {
        return rc;
    }
    auto cnt = static_cast<size_t>(n);
    return write_rest(
        fd, 0, iov_total(iov, cnt), rc, before, [&](size_t at, size_t, size_t *asked) {
            return iov_put(iov, cnt, at, asked,
                           [&](const char *p, size_t len) { return write_on(fd, p, len, start); });
        });
}

// Marks a terminal set up for a timed read (see timed_tty_read).
int tcsetattr(int fd, int when, const struct termios *t) noexcept {
    ORVALK_NEXT(tcsetattr);
    int rc = real(fd, when, t);
    if (rc == 0 && fd >= 0 && fd < kTtyMarks) {
        g_timed_tty[fd].store(timed_read_mode(*t));
    }
    return rc;
}
#if ORVALK_TIME64_ENTRIES
ssize_t __recvmsg64(int fd, struct msghdr *msg, int flags);
ssize_t __sendmsg64(int fd, const struct msghdr *msg, int flags);

ssize_t __recvmsg64(int fd, struct msghdr *msg, int flags) {
    ORVALK_NEXT(__recvmsg64);
    return recvmsg_via(real, fd, msg, flags);
}

ssize_t __sendmsg64(int fd, const struct msghdr *msg, int flags) {
    ORVALK_NEXT(__sendmsg64);
    return sendmsg_via(real, fd, msg, flags);
}
#endif

} // extern "C"
