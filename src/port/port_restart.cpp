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
 * They are wrapped here and in port_streams.cpp, for tasks and for the host threads a task starts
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
#include "port_restart.h"

namespace os_cpu_impl {
namespace {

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
int recvmmsg(int fd, struct mmsghdr *vec, unsigned int n, int flags, struct timespec *timeout) {
    ORVALK_NEXT(recvmmsg);
    return recvmmsg_via(real, fd, vec, n, flags, timeout);
}

int sendmmsg(int fd, struct mmsghdr *vec, unsigned int n, int flags) {
    ORVALK_NEXT(sendmmsg);
    return sendmmsg_via(real, fd, vec, n, flags);
}

#if ORVALK_TIME64_ENTRIES
int __sigtimedwait64(const sigset_t *set, siginfo_t *info, const Timespec64 *timeout);
int __semtimedop64(int semid, struct sembuf *sops, size_t nsops, const Timespec64 *timeout);
int __epoll_pwait2_time64(int epfd, struct epoll_event *events, int maxevents,
                          const Timespec64 *timeout, const sigset_t *sigmask);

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
int __recvmmsg64(int fd, struct mmsghdr *vec, unsigned int n, int flags, Timespec64 *timeout);
int __sendmmsg64(int fd, struct mmsghdr *vec, unsigned int n, int flags);

int __recvmmsg64(int fd, struct mmsghdr *vec, unsigned int n, int flags, Timespec64 *timeout) {
    ORVALK_NEXT(__recvmmsg64);
    return recvmmsg_via(real, fd, vec, n, flags, timeout);
}

int __sendmmsg64(int fd, struct mmsghdr *vec, unsigned int n, int flags) {
    ORVALK_NEXT(__sendmmsg64);
    return sendmmsg_via(real, fd, vec, n, flags);
}
#endif

} // extern "C"
