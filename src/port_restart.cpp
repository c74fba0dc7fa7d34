/*
 * port_restart.cpp - the few blocking calls that a stop cuts short.
 *
 * The port holds a task with SIGSTOP and continues it with SIGCONT, so that
 * no handler runs in the task and Linux restarts its sleeps, polls and
 * blocking reads transparently. A few interfaces are the exception: Linux
 * ends them with EINTR after a stop and continue even when no handler ran
 * (signal(7), "Interruption of system calls and library functions by stop
 * signals"): epoll_wait, semop, sigtimedwait, and socket calls with a
 * receive or send timeout (recvmmsg with its own timeout too, and connect;
 * read and write of such a socket as well). In a task they are
 * wrapped here: a call that fails with EINTR after the port stopped the calling task is made again
 * with what is left of its timeout, so that it returns what it returns in a
 * plain thread. An EINTR with no stop of the port in between is passed on
 * as it is.
 */
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "port_internal.h"

namespace os_cpu_impl {
namespace {

// Each wrapper's library function, found at OSInit (restart_init), so that
// no wrapper looks a symbol up later; one called before OSInit finds it
// then.
#define ORVALK_WRAPPED(X)                                                                          \
    X(epoll_pwait)                                                                                 \
    X(epoll_pwait2)                                                                                \
    X(semtimedop)                                                                                  \
    X(sigtimedwait)                                                                                \
    X(sigwaitinfo)                                                                                 \
    X(recv)                                                                                        \
    X(recvfrom)                                                                                    \
    X(recvmsg)                                                                                     \
    X(recvmmsg)                                                                                    \
    X(send)                                                                                        \
    X(sendto)                                                                                      \
    X(sendmsg)                                                                                     \
    X(accept)                                                                                      \
    X(accept4)                                                                                     \
    X(connect)                                                                                     \
    X(read)                                                                                        \
    X(readv)                                                                                       \
    X(write)                                                                                       \
    X(writev)
#define ORVALK_SLOT(name) std::atomic<void *> next_##name{nullptr};
ORVALK_WRAPPED(ORVALK_SLOT)
#undef ORVALK_SLOT

template <typename F> F resolved(std::atomic<void *> &slot, const char *name) {
    void *sym = slot.load();
    if (sym == nullptr) {
        sym = dlsym(RTLD_NEXT, name);
        if (sym == nullptr) {
            die("the C library lacks ", name);
        }
        slot.store(sym);
    }
    F fn;
    std::memcpy(&fn, &sym, sizeof fn);
    return fn;
}

#define ORVALK_NEXT(name) const auto real = resolved<decltype(&::name)>(next_##name, #name)

unsigned stops_now() {
    PortThread *t = tl_self;
    return t != nullptr ? t->stops.load() : 0u;
}

// The call failed with EINTR and the port stopped this task meanwhile.
bool cut_by_stop(long rc, unsigned before) {
    PortThread *t = tl_self;
    return rc < 0 && errno == EINTR && t != nullptr && t->kind == Kind::Task &&
           t->stops.load() != before;
}

// Milliseconds left of a wait of ms that began at start_ms (-1 stays -1).
int ms_left(int ms, double start_ms) {
    if (ms < 0) {
        return ms;
    }
    double left = static_cast<double>(ms) - (monotonic_ms() - start_ms);
    return left > 0.0 ? static_cast<int>(left + 0.999) : 0;
}

// What is left of a relative timeout that began at start_ms.
struct timespec ts_left(const struct timespec &t, double start_ms) {
    double left = static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6 -
                  (monotonic_ms() - start_ms);
    if (left <= 0.0) {
        return {0, 0};
    }
    auto whole = static_cast<time_t>(left / 1000.0);
    return {whole, static_cast<long>((left - static_cast<double>(whole) * 1000.0) * 1e6)};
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

// A socket call with the timeout option opt (SO_RCVTIMEO or SO_SNDTIMEO):
// made again with the socket's timeout set to what is left of it, and the
// socket's own value put back; a wait that has run out fails with EAGAIN,
// as the timeout would have.
template <typename Call> ssize_t socket_call(int fd, int opt, Call f, bool *again = nullptr) {
    double start = monotonic_ms();
    unsigned before = stops_now();
    ssize_t rc = f();
    if (!cut_by_stop(rc, before)) {
        return rc;
    }
    if (again != nullptr) {
        *again = true;
    }
    struct timeval tv {};
    socklen_t len = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, opt, &tv, &len) != 0 || (tv.tv_sec == 0 && tv.tv_usec == 0)) {
        return again_after_stop(f);
    }
    const struct timeval own = tv;
    double total =
        static_cast<double>(own.tv_sec) * 1000.0 + static_cast<double>(own.tv_usec) / 1000.0;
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
        before = stops_now();
        rc = f();
        int e = errno;
        setsockopt(fd, SOL_SOCKET, opt, &own, sizeof own);
        errno = e;
        if (!cut_by_stop(rc, before)) {
            return rc;
        }
    }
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
    double start = monotonic_ms();
    return again_after_stop([&] {
        struct timespec left {};
        if (timeout != nullptr) {
            left = ts_left(*timeout, start);
        }
        return real(semid, sops, nsops, timeout != nullptr ? &left : nullptr);
    });
}

int semop(int semid, struct sembuf *sops, size_t nsops) noexcept {
    return semtimedop(semid, sops, nsops, nullptr);
}

int sigtimedwait(const sigset_t *set, siginfo_t *info, const struct timespec *timeout) {
    ORVALK_NEXT(sigtimedwait);
    double start = monotonic_ms();
    return again_after_stop([&] {
        struct timespec left {};
        if (timeout != nullptr) {
            left = ts_left(*timeout, start);
        }
        return real(set, info, timeout != nullptr ? &left : nullptr);
    });
}

int sigwaitinfo(const sigset_t *set, siginfo_t *info) {
    ORVALK_NEXT(sigwaitinfo);
    return again_after_stop([&] { return real(set, info); });
}

// Socket calls: only with SO_RCVTIMEO or SO_SNDTIMEO set does a stop cut
// them short.
ssize_t recv(int fd, void *buf, size_t n, int flags) {
    ORVALK_NEXT(recv);
    return socket_call(fd, SO_RCVTIMEO, [&] { return real(fd, buf, n, flags); });
}

ssize_t recvfrom(int fd, void *buf, size_t n, int flags, struct sockaddr *addr, socklen_t *len) {
    ORVALK_NEXT(recvfrom);
    return socket_call(fd, SO_RCVTIMEO, [&] { return real(fd, buf, n, flags, addr, len); });
}

ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
    ORVALK_NEXT(recvmsg);
    return socket_call(fd, SO_RCVTIMEO, [&] { return real(fd, msg, flags); });
}

ssize_t send(int fd, const void *buf, size_t n, int flags) {
    ORVALK_NEXT(send);
    return socket_call(fd, SO_SNDTIMEO, [&] { return real(fd, buf, n, flags); });
}

ssize_t sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *addr,
               socklen_t len) {
    ORVALK_NEXT(sendto);
    return socket_call(fd, SO_SNDTIMEO, [&] { return real(fd, buf, n, flags, addr, len); });
}

ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
    ORVALK_NEXT(sendmsg);
    return socket_call(fd, SO_SNDTIMEO, [&] { return real(fd, msg, flags); });
}

int recvmmsg(int fd, struct mmsghdr *vec, unsigned int n, int flags, struct timespec *timeout) {
    ORVALK_NEXT(recvmmsg);
    return static_cast<int>(socket_call(
        fd, SO_RCVTIMEO, [&] { return static_cast<ssize_t>(real(fd, vec, n, flags, timeout)); }));
}

int epoll_pwait2(int epfd, struct epoll_event *events, int maxevents,
                 const struct timespec *timeout, const sigset_t *sigmask) {
    ORVALK_NEXT(epoll_pwait2);
    double start = monotonic_ms();
    return again_after_stop([&] {
        struct timespec left {};
        if (timeout != nullptr) {
            left = ts_left(*timeout, start);
        }
        return real(epfd, events, maxevents, timeout != nullptr ? &left : nullptr, sigmask);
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
    return socket_call(fd, SO_RCVTIMEO, [&] { return real(fd, buf, n); });
}

ssize_t readv(int fd, const struct iovec *iov, int n) {
    ORVALK_NEXT(readv);
    return socket_call(fd, SO_RCVTIMEO, [&] { return real(fd, iov, n); });
}

ssize_t write(int fd, const void *buf, size_t n) {
    ORVALK_NEXT(write);
    return socket_call(fd, SO_SNDTIMEO, [&] { return real(fd, buf, n); });
}

ssize_t writev(int fd, const struct iovec *iov, int n) {
    ORVALK_NEXT(writev);
    return socket_call(fd, SO_SNDTIMEO, [&] { return real(fd, iov, n); });
}

} // extern "C"

namespace os_cpu_impl {

// Looks every wrapped function up once, at OSInit.
void restart_init() {
#define ORVALK_RESOLVE(name) (void)resolved<void (*)()>(next_##name, #name);
    ORVALK_WRAPPED(ORVALK_RESOLVE)
#undef ORVALK_RESOLVE
}

} // namespace os_cpu_impl
