/*
 * port_restart.h - what the wrappers of the calls a stop cuts short share
 * (port_restart.cpp, port_streams.cpp): whose stops hold the caller, what is
 * left of a timeout, and a call made again until no stop cuts it short.
 */
#ifndef ORVALK_PORT_RESTART_H
#define ORVALK_PORT_RESTART_H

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

// The 64-bit time entry points of the i386 library.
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

// The task whose stops hold the calling thread: the task itself, or, for a
// host thread that a task started (a thread of the task's thread group, so
// stopped with it), that task. Looked up once per thread; null elsewhere.
inline thread_local PortThread *tl_held_with = nullptr;
inline thread_local bool tl_held_known = false;

inline PortThread *held_with() {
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

inline unsigned stops_now() {
    PortThread *t = held_with();
    return t != nullptr ? t->stops.load() : 0u;
}

// The call failed with EINTR and the port stopped the calling thread's task
// meanwhile.
inline bool cut_by_stop(long rc, unsigned before) {
    if (rc >= 0 || errno != EINTR) {
        return false;
    }
    PortThread *t = held_with();
    return t != nullptr && t->stops.load() != before;
}

// Milliseconds left of a wait of ms that began at start_ms (-1 stays -1).
inline int ms_left(int ms, double start_ms) {
    if (ms < 0) {
        return ms;
    }
    double left = static_cast<double>(ms) - (monotonic_ms() - start_ms);
    return left > 0.0 ? static_cast<int>(left + 0.999) : 0;
}

inline struct timespec monotonic_now() {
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
inline double socket_timeout_ms(int fd, int opt, struct timeval *own) {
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

} // namespace os_cpu_impl

#endif // ORVALK_PORT_RESTART_H
