/*
 * port_restart.cpp - the few blocking calls that a stop cuts short.
 *
 * The port holds a task with SIGSTOP and continues it with SIGCONT, so that
 * no handler runs in the task and Linux restarts its sleeps, polls and
 * blocking reads transparently. A few interfaces are the exception: Linux
 * ends them with EINTR after a stop and continue even when no handler ran
 * (signal(7), "Interruption of system calls and library functions by stop
 * signals"): epoll_wait, semop, sigtimedwait, and socket calls with a
 * receive or send timeout (recv*, send*, accept, connect, sendfile, splice,
 * read and write of such a socket). More come back early instead of
 * failing: a stream receive that waits for more than has come (MSG_WAITALL,
 * SO_RCVLOWAT) returns what it has, a blocking write to a pipe, FIFO,
 * terminal or stream socket what it has written, and recvmmsg or sendmmsg
 * the messages done so far (recvmmsg then leaves Linux's restart code, 512,
 * as the socket's error for the next call).
 *
 * They are wrapped here, for tasks and for the host threads a task starts
 * (threads of its thread group, stopped with it): a call cut short while
 * the port stopped the caller's task is made again with what is left of
 * its timeout, or goes on for the rest, so that it returns what it returns
 * in a plain thread. An EINTR with no stop of the port in between is passed
 * on as it is. On i386 the library's 64-bit time entry points of the same
 * calls, which a program built with -D_TIME_BITS=64 calls instead, are
 * wrapped too, and so are the checked twins of read, recv and recvfrom that a
 * program built with _FORTIFY_SOURCE calls. One call a stop never ends but
 * restarts whole: the timed read of a terminal (VTIME), which tcsetattr
 * marks and read then waits for with poll.
 */
// This file defines the library's plain names and, on i386, their 64-bit
// twins side by side: built with a project's -D_TIME_BITS=64 or
// -D_FILE_OFFSET_BITS=64, the headers would rename the plain ones onto the
// twins (sendfile onto sendfile64, sigtimedwait onto __sigtimedwait64).
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/sem.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "port_internal.h"

// The 64-bit time entry points of the i386 library (below).
#if defined(__i386__) && defined(__GLIBC__)
#define ORVALK_TIME64_ENTRIES 1
#else
#define ORVALK_TIME64_ENTRIES 0
#endif

namespace os_cpu_impl {

#if ORVALK_TIME64_ENTRIES
// The timespec of a 64-bit time_t program on i386 (the kernel's layout):
// 64-bit seconds, then the nanoseconds and 32 bits of padding.
struct Timespec64 {
    std::int64_t tv_sec;
    long tv_nsec;
    int padding;
};
static_assert(sizeof(Timespec64) == 16, "the 64-bit timespec of i386");
#endif

namespace {

// The task whose stops hold the calling thread: the task itself, or, for a
// host thread that a task started (a thread of the task's thread group, so
// stopped with it), that task. Looked up once per thread; null elsewhere.
thread_local PortThread *tl_held_with = nullptr;
thread_local bool tl_held_known = false;

PortThread *held_with() {
    PortThread *t = tl_self;
    if (t != nullptr) {
        return t->kind == Kind::Task ? t : nullptr;
    }
    if (g_inited.load() == 0 || g_forked.load() != 0) {
        return nullptr;
    }
    if (!tl_held_known) {
        PortThread *g = find_thread(static_cast<int>(syscall(SYS_getpid)));
        tl_held_with = g != nullptr && g->kind == Kind::Task ? g : nullptr;
        tl_held_known = true;
    }
    return tl_held_with;
}

unsigned stops_now() {
    PortThread *t = held_with();
    return t != nullptr ? t->stops.load() : 0u;
}

// The call failed with EINTR and the port stopped the calling thread's task
// meanwhile.
bool cut_by_stop(long rc, unsigned before) {
    if (rc >= 0 || errno != EINTR) {
        return false;
    }
    PortThread *t = held_with();
    return t != nullptr && t->stops.load() != before;
}

// Milliseconds left of a wait of ms that began at start_ms (-1 stays -1).
int ms_left(int ms, double start_ms) {
    if (ms < 0) {
        return ms;
    }
    double left = static_cast<double>(ms) - (monotonic_ms() - start_ms);
    return left > 0.0 ? static_cast<int>(left + 0.999) : 0;
}

struct timespec monotonic_now() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// What is left of the relative timeout t, which the kernel has accepted,
// since start (CLOCK_MONOTONIC); never less than zero. Whole seconds and
// nanoseconds, as the kernel counts them: any value of 64-bit seconds stays
// what it is. Ts is the library's timespec or, on i386, the 64-bit one
// (Timespec64 above).
template <typename Ts> Ts ts_left(const Ts &t, const struct timespec &start) {
    constexpr long long kNs = 1000000000LL;
    const struct timespec now = monotonic_now();
    long long gone_s = static_cast<long long>(now.tv_sec) - start.tv_sec;
    long long gone_ns = static_cast<long long>(now.tv_nsec) - start.tv_nsec;
    if (gone_ns < 0) {
        gone_ns += kNs;
        --gone_s;
    }
    long long left_s = static_cast<long long>(t.tv_sec) - gone_s;
    long long left_ns = static_cast<long long>(t.tv_nsec) - gone_ns;
    if (left_ns < 0) {
        left_ns += kNs;
        --left_s;
    }
    Ts rest{};
    if (left_s >= 0) {
        rest.tv_sec = static_cast<decltype(rest.tv_sec)>(left_s);
        rest.tv_nsec = static_cast<decltype(rest.tv_nsec)>(left_ns);
    }
    return rest;
}

// Calls f until it returns something else than an EINTR caused by a stop.
template <typename Call> auto again_after_stop(Call f) {
    for (;;) {
        unsigned before = stops_now();
        auto rc = f();
        if (!cut_by_stop(static_cast<long>(rc), before)) {
            return rc;
        }
    }
}

// Calls f(timeout) like again_after_stop: first with the caller's own
// timeout, which the kernel checks as it would in a plain thread, then with
// what is left of it (none stays none).
template <typename Ts, typename Call> auto timed_again_after_stop(const Ts *timeout, Call f) {
    const struct timespec start = monotonic_now();
    const Ts *arg = timeout;
    Ts left{};
    for (;;) {
        unsigned before = stops_now();
        auto rc = f(arg);
        if (!cut_by_stop(static_cast<long>(rc), before)) {
            return rc;
        }
        if (timeout != nullptr) {
            left = ts_left(*timeout, start);
            arg = &left;
        }
    }
}

// The socket's timeout opt (SO_RCVTIMEO or SO_SNDTIMEO) in milliseconds, and
// its value as set; 0 for none, or for anything but a socket.
double socket_timeout_ms(int fd, int opt, struct timeval *own) {
    socklen_t len = sizeof *own;
    *own = {};
    if (getsockopt(fd, SOL_SOCKET, opt, own, &len) != 0) {
        return 0.0;
    }
    return static_cast<double>(own->tv_sec) * 1000.0 + static_cast<double>(own->tv_usec) / 1000.0;
}

// The call made with the socket's timeout set to what is left of total ms
// since start, and the socket's own value put back, until no stop cuts it
// short; a wait that has run out fails with EAGAIN, as the timeout would
// have.
template <typename Call>
ssize_t within_rest(int fd, int opt, double total, double start, const struct timeval &own,
                    Call f) {
    for (;;) {
        double left = total - (monotonic_ms() - start);
        if (left <= 0.0) {
            errno = EAGAIN;
            return -1;
        }
        auto us = static_cast<long long>(left * 1000.0) + 1;
        struct timeval rest {
            static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)
        };
        setsockopt(fd, SOL_SOCKET, opt, &rest, sizeof rest);
        unsigned before = stops_now();
        ssize_t rc = f();
        int e = errno;
        setsockopt(fd, SOL_SOCKET, opt, &own, sizeof own);
        errno = e;
        if (!cut_by_stop(rc, before)) {
            return rc;
        }
    }
}

// The end of a call whose timeout a stop may have cut short: a socket and
// its timeout option (SO_RCVTIMEO or SO_SNDTIMEO); fd -1 for none.
struct TimedEnd {
    int fd;
    int opt;
};

// A socket call made again after a stop with what is left of the timeout
// of the first of its ends that has one (within_rest). Without one (or on
// anything but a socket) a stop cannot end the call, which Linux restarts
// by itself (recvmmsg with a timeout of its own too), so an EINTR there
// comes from a handler of the application's own and is passed on.
template <typename Call> ssize_t socket_call_ends(TimedEnd a, TimedEnd b, Call f, bool *again) {
    double start = monotonic_ms();
    unsigned before = stops_now();
    ssize_t rc = f();
    if (!cut_by_stop(rc, before)) {
        return rc;
    }
    struct timeval own {};
    TimedEnd end = a;
    double total = socket_timeout_ms(a.fd, a.opt, &own);
    if (total <= 0.0 && b.fd >= 0) {
        end = b;
        total = socket_timeout_ms(b.fd, b.opt, &own);
    }
    if (total <= 0.0) {
        errno = EINTR;
        return rc;
    }
    if (again != nullptr) {
        *again = true;
    }
    return within_rest(end.fd, end.opt, total, start, own, f);
}

// The same for a call on one socket fd with the timeout option opt.
template <typename Call> ssize_t socket_call(int fd, int opt, Call f, bool *again = nullptr) {
    return socket_call_ends({fd, opt}, {-1, 0}, f, again);
}

// The same for a call that goes on with the rest of an earlier one begun
// at start (the rest of a stream receive): it gets only what is left of
// the socket's timeout since then, never the whole of it again.
template <typename Call> ssize_t socket_call_since(int fd, int opt, double start, Call f) {
    struct timeval own {};
    double total = socket_timeout_ms(fd, opt, &own);
    return total <= 0.0 ? f() : within_rest(fd, opt, total, start, own, f);
}

// A TCP connect cut short goes on in the background (made again, it says
// EALREADY): wait until it completes, within what is left of the socket's
// send timeout (none: without limit), and return its outcome.
int wait_connected(int fd, double start) {
    struct timeval tv {};
    socklen_t tl = sizeof tv;
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &tl);
    double total =
        static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0;
    int wait_ms = total > 0.0 ? ms_left(static_cast<int>(total), start) : -1;
    struct pollfd p {
        fd, POLLOUT, 0
    };
    int n = poll(&p, 1, wait_ms); // a stop restarts poll by itself
    if (n <= 0) {
        errno = n == 0 ? EINPROGRESS : errno; // what a connect whose timeout ran out reports
        return -1;
    }
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    errno = err;
    return err == 0 ? 0 : -1;
}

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

// Linux's restart code, which a stop between two datagrams of recvmmsg
// leaves behind as the socket's pending error for the next call.
constexpr int kRestartCode = 512;

// recvmmsg and sendmmsg end with the messages done so far when a stop falls
// between two of them; the rest are done, with what is left of the timeout
// (at_most: true when no timeout runs out before them), as a plain thread's
// call would have done them. call(first, count) does messages from first.
template <typename Call> int mmsg_rest(unsigned n, int flags, int rc, unsigned before, Call call) {
    if (rc <= 0 || static_cast<unsigned>(rc) >= n ||
        (flags & (MSG_WAITFORONE | MSG_DONTWAIT)) != 0 || stops_now() == before) {
        return rc;
    }
    auto done = static_cast<unsigned>(rc);
    while (done < n) {
        before = stops_now();
        int m = call(done, n - done);
        if (m < 0 && errno == kRestartCode) {
            continue; // a stop's leftover, not an error of this call
        }
        if (m <= 0) {
            break;
        }
        done += static_cast<unsigned>(m);
        if (stops_now() == before) {
            break;
        }
    }
    return static_cast<int>(done);
}

// Copies the caller's *p into out without faulting: false if p cannot be
// read, so that the call itself reports EFAULT as Linux would. Where the
// copying call is refused (a filter), p is read directly.
template <typename Ts> bool copy_in(const Ts *p, Ts *out) {
    struct iovec here {
        out, sizeof *out
    };
    struct iovec there {
        const_cast<Ts *>(p), sizeof *out
    };
    long n = syscall(SYS_process_vm_readv, syscall(SYS_getpid), &here, 1, &there, 1, 0);
    if (n == static_cast<long>(sizeof *out)) {
        return true;
    }
    if (n < 0 && errno == EFAULT) {
        return false;
    }
    *out = *p;
    return true;
}

// recvmmsg through the library function real, whose timeout has the
// layout Ts. Linux writes what is left of the timeout back into the
// caller's, but counts it afresh from each restart of the call, and a stop
// restarts it: after one, every later call is timed, and what is left
// reported, from the caller's value as it came.
template <typename Ts, typename Real>
int recvmmsg_via(Real real, int fd, struct mmsghdr *vec, unsigned int n, int flags, Ts *timeout) {
    const struct timespec start = monotonic_now();
    Ts own{};
    const bool timed = timeout != nullptr && copy_in(timeout, &own);
    Ts left{};
    // What a call after the first one gets: what is left of the timeout.
    auto rest = [&]() -> Ts * {
        if (!timed) {
            return timeout;
        }
        left = ts_left(own, start);
        return &left;
    };
    unsigned before = stops_now();
    bool first = true;
    int rc = static_cast<int>(socket_call(fd, SO_RCVTIMEO, [&] {
        Ts *arg = first ? timeout : rest();
        first = false;
        return static_cast<ssize_t>(real(fd, vec, n, flags, arg));
    }));
    int got = mmsg_rest(n, flags, rc, before, [&](unsigned at, unsigned count) {
        if (timed) {
            Ts now_left = ts_left(own, start);
            if (now_left.tv_sec == 0 && now_left.tv_nsec == 0) {
                return 0; // the timeout ran out: what came so far
            }
        }
        return static_cast<int>(socket_call(fd, SO_RCVTIMEO, [&] {
            return static_cast<ssize_t>(real(fd, vec + at, count, flags, rest()));
        }));
    });
    if (timed && got > 0 && stops_now() != before) {
        *timeout = ts_left(own, start);
    }
    return got;
}

template <typename Real>
int sendmmsg_via(Real real, int fd, struct mmsghdr *vec, unsigned n, int flags) {
    unsigned before = stops_now();
    int rc = static_cast<int>(socket_call(
        fd, SO_SNDTIMEO, [&] { return static_cast<ssize_t>(real(fd, vec, n, flags)); }));
    return mmsg_rest(n, flags, rc, before, [&](unsigned first, unsigned count) {
        return static_cast<int>(socket_call(fd, SO_SNDTIMEO, [&] {
            return static_cast<ssize_t>(real(fd, vec + first, count, flags));
        }));
    });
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

int epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout,
                const sigset_t *sigmask) {
    ORVALK_NEXT(epoll_pwait);
    double start = monotonic_ms();
    return again_after_stop(
        [&] { return real(epfd, events, maxevents, ms_left(timeout, start), sigmask); });
}

int epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout) {
    return epoll_pwait(epfd, events, maxevents, timeout, nullptr);
}

int semtimedop(int semid, struct sembuf *sops, size_t nsops,
               const struct timespec *timeout) noexcept {
    ORVALK_NEXT(semtimedop);
    return timed_again_after_stop(
        timeout, [&](const struct timespec *left) { return real(semid, sops, nsops, left); });
}

int semop(int semid, struct sembuf *sops, size_t nsops) noexcept {
    return semtimedop(semid, sops, nsops, nullptr);
}

int sigtimedwait(const sigset_t *set, siginfo_t *info, const struct timespec *timeout) {
    ORVALK_NEXT(sigtimedwait);
    return timed_again_after_stop(
        timeout, [&](const struct timespec *left) { return real(set, info, left); });
}

int sigwaitinfo(const sigset_t *set, siginfo_t *info) {
    ORVALK_NEXT(sigwaitinfo);
    return again_after_stop([&] { return real(set, info); });
}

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

int recvmmsg(int fd, struct mmsghdr *vec, unsigned int n, int flags, struct timespec *timeout) {
    ORVALK_NEXT(recvmmsg);
    return recvmmsg_via(real, fd, vec, n, flags, timeout);
}

int sendmmsg(int fd, struct mmsghdr *vec, unsigned int n, int flags) {
    ORVALK_NEXT(sendmmsg);
    return sendmmsg_via(real, fd, vec, n, flags);
}

ssize_t sendfile(int out, int in, off_t *offset, size_t n) noexcept {
    ORVALK_NEXT(sendfile);
    return socket_call(out, SO_SNDTIMEO, [&] { return real(out, in, offset, n); });
}

// splice reaches the timeout of the socket at either end: the receive
// timeout of the one it reads, else the send timeout of the one it writes.
ssize_t splice(int in, off64_t *off_in, int out, off64_t *off_out, size_t n, unsigned int flags) {
    ORVALK_NEXT(splice);
    return socket_call_ends(
        {in, SO_RCVTIMEO}, {out, SO_SNDTIMEO},
        [&] { return real(in, off_in, out, off_out, n, flags); }, nullptr);
}

ssize_t sendfile64(int out, int in, off64_t *offset, size_t n) noexcept {
    ORVALK_NEXT(sendfile64);
    return socket_call(out, SO_SNDTIMEO, [&] { return real(out, in, offset, n); });
}

int epoll_pwait2(int epfd, struct epoll_event *events, int maxevents,
                 const struct timespec *timeout, const sigset_t *sigmask) {
    ORVALK_NEXT(epoll_pwait2);
    return timed_again_after_stop(timeout, [&](const struct timespec *left) {
        return real(epfd, events, maxevents, left, sigmask);
    });
}

// Made again with what is left of the send timeout; a connection that
// went on meanwhile (EISCONN) counts as made, one still under way
// (EALREADY) is waited for.
int connect(int fd, const struct sockaddr *addr, socklen_t len) {
    ORVALK_NEXT(connect);
    double start = monotonic_ms();
    bool again = false;
    auto rc = socket_call(
        fd, SO_SNDTIMEO, [&] { return static_cast<ssize_t>(real(fd, addr, len)); }, &again);
    if (rc < 0 && again && errno == EISCONN) {
        return 0;
    }
    if (rc < 0 && again && errno == EALREADY) {
        return wait_connected(fd, start);
    }
    return static_cast<int>(rc);
}

int accept(int fd, struct sockaddr *addr, socklen_t *len) {
    ORVALK_NEXT(accept);
    return static_cast<int>(
        socket_call(fd, SO_RCVTIMEO, [&] { return static_cast<ssize_t>(real(fd, addr, len)); }));
}

int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
    ORVALK_NEXT(accept4);
    return static_cast<int>(socket_call(
        fd, SO_RCVTIMEO, [&] { return static_cast<ssize_t>(real(fd, addr, len, flags)); }));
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
int __sigtimedwait64(const sigset_t *set, siginfo_t *info, const Timespec64 *timeout);
int __semtimedop64(int semid, struct sembuf *sops, size_t nsops, const Timespec64 *timeout);
int __epoll_pwait2_time64(int epfd, struct epoll_event *events, int maxevents,
                          const Timespec64 *timeout, const sigset_t *sigmask);
int __recvmmsg64(int fd, struct mmsghdr *vec, unsigned int n, int flags, Timespec64 *timeout);
int __sendmmsg64(int fd, struct mmsghdr *vec, unsigned int n, int flags);
ssize_t __recvmsg64(int fd, struct msghdr *msg, int flags);
ssize_t __sendmsg64(int fd, const struct msghdr *msg, int flags);

// An i386 program built with 64-bit time_t (-D_TIME_BITS=64) calls the
// library's 64-bit entry points in place of the names above: the same
// wrappers again, with the 64-bit timespec. sendmsg and sendmmsg carry no
// time but are renamed all the same (their control messages may).
int __sigtimedwait64(const sigset_t *set, siginfo_t *info, const Timespec64 *timeout) {
    ORVALK_NEXT(__sigtimedwait64);
    return timed_again_after_stop(timeout,
                                  [&](const Timespec64 *left) { return real(set, info, left); });
}

int __semtimedop64(int semid, struct sembuf *sops, size_t nsops, const Timespec64 *timeout) {
    ORVALK_NEXT(__semtimedop64);
    return timed_again_after_stop(
        timeout, [&](const Timespec64 *left) { return real(semid, sops, nsops, left); });
}

int __epoll_pwait2_time64(int epfd, struct epoll_event *events, int maxevents,
                          const Timespec64 *timeout, const sigset_t *sigmask) {
    ORVALK_NEXT(__epoll_pwait2_time64);
    return timed_again_after_stop(timeout, [&](const Timespec64 *left) {
        return real(epfd, events, maxevents, left, sigmask);
    });
}

int __recvmmsg64(int fd, struct mmsghdr *vec, unsigned int n, int flags, Timespec64 *timeout) {
    ORVALK_NEXT(__recvmmsg64);
    return recvmmsg_via(real, fd, vec, n, flags, timeout);
}

int __sendmmsg64(int fd, struct mmsghdr *vec, unsigned int n, int flags) {
    ORVALK_NEXT(__sendmmsg64);
    return sendmmsg_via(real, fd, vec, n, flags);
}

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
