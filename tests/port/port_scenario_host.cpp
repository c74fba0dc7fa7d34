// port_scenario_host - tasks using the host as plain threads do: system
// calls that must not be cut short by the port's holds, signals sent to the
// process, children, credentials, foreign threads, a large frame, and the
// idle hook's wait for interrupts.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <threads.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "pc.h"
#include "scenario.h"

extern char **environ;

namespace {

/* ------------------------------------------------------------------------ */
/* hostcalls: blocking calls in a task pre-empted at every tick              */
/* ------------------------------------------------------------------------ */

timespec ms_ts(long ms) { return timespec{ms / 1000, (ms % 1000) * 1000000L}; }

timespec deadline_in(clockid_t clock, long ms) {
    timespec t{};
    clock_gettime(clock, &t);
    t.tv_nsec += (ms % 1000) * 1000000L;
    t.tv_sec += ms / 1000 + t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

// Each case blocks for about wait_ms and returns what the call returned
// (0 or the expected result code), or -errno.
struct HostCall {
    const char *name;
    long wait_ms;
    int (*call)();
};

int call_sleep() { return static_cast<int>(sleep(1)); }
int call_usleep() { return usleep(300000) == 0 ? 0 : -errno; }
int call_nanosleep() {
    timespec ts = ms_ts(300);
    return nanosleep(&ts, nullptr) == 0 ? 0 : -errno;
}
int call_clock_nanosleep() {
    timespec ts = deadline_in(CLOCK_MONOTONIC, 300);
    return -clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}
int call_poll() { return poll(nullptr, 0, 300) == 0 ? 0 : -errno; }
int call_select() {
    timeval tv{0, 300000};
    return select(0, nullptr, nullptr, nullptr, &tv) == 0 ? 0 : -errno;
}
int call_epoll() {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev[1];
    int rc = epoll_wait(ep, ev, 1, 300);
    int e = errno;
    close(ep);
    return rc == 0 ? 0 : -e;
}
int call_sem_timedwait() {
    sem_t s;
    sem_init(&s, 0, 0);
    timespec ts = deadline_in(CLOCK_REALTIME, 300);
    int rc = sem_timedwait(&s, &ts);
    int e = errno;
    sem_destroy(&s);
    return rc == -1 && e == ETIMEDOUT ? 0 : rc == 0 ? 1
                                                    : -e;
}
int call_cond_timedwait() {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    timespec ts = deadline_in(CLOCK_REALTIME, 300);
    pthread_mutex_lock(&m);
    int rc = pthread_cond_timedwait(&c, &m, &ts);
    pthread_mutex_unlock(&m);
    return rc == ETIMEDOUT ? 0 : -rc;
}

int call_semtimedop() {
    int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    sembuf op{0, -1, 0};
    timespec ts = ms_ts(300);
    int rc = semtimedop(id, &op, 1, &ts);
    int e = errno;
    semctl(id, 0, IPC_RMID);
    return rc == -1 && e == EAGAIN ? 0 : rc == 0 ? 1
                                                 : -e;
}
// semop without a timeout, for the post that a host thread of the task
// makes after 300 ms: Linux ends the wait with EINTR at a stop too.
void *post_late(void *p) {
    int id = *static_cast<int *>(p);
    timespec ts = ms_ts(300);
    nanosleep(&ts, nullptr);
    sembuf op{0, 1, 0};
    (void)semop(id, &op, 1);
    return nullptr;
}
int call_semop() {
    int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    pthread_t th;
    pthread_create(&th, nullptr, post_late, &id);
    sembuf op{0, -1, 0};
    int rc = semop(id, &op, 1);
    int e = errno;
    pthread_join(th, nullptr);
    semctl(id, 0, IPC_RMID);
    return rc == 0 ? 0 : -e;
}
int call_sigtimedwait() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGRTMAX);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    timespec ts = ms_ts(300);
    int rc = sigtimedwait(&s, nullptr, &ts);
    int e = errno;
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    return rc == -1 && e == EAGAIN ? 0 : rc >= 0 ? 1
                                                 : -e;
}
// A timeout the kernel judges as it is: one that is out of range fails with
// EINVAL, the largest one waits (here for a signal already pending), as in a
// plain thread.
int call_sigtimedwait_bounds() {
    struct Case {
        timespec ts;
        int expect_errno; // 0: the pending signal is taken
    };
    const Case cases[] = {
        {{std::numeric_limits<time_t>::max(), 0}, 0},
        {{0, 999999999L}, 0},
        {{-1, 0}, EINVAL},
        {{0, 1000000000L}, EINVAL},
        {{0, -1}, EINVAL},
    };
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGRTMAX);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    int bad = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0] && bad == 0; ++i) {
        raise(SIGRTMAX);
        int rc = sigtimedwait(&s, nullptr, &cases[i].ts);
        int e = rc < 0 ? errno : 0;
        if (rc < 0) {
            timespec zero{0, 0};
            sigtimedwait(&s, nullptr, &zero); // the signal still pending
        }
        bad = e == cases[i].expect_errno && (rc < 0 || rc == SIGRTMAX) ? 0 : 100 + static_cast<int>(i);
    }
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    return bad;
}
// The socket's timeout opt is what a case sets: none, or 300 ms. A call
// made again after a stop runs with what is left of it, and must put the
// socket's own value back.
bool timeout_kept(int fd, int opt) {
    timeval tv{};
    socklen_t len = sizeof tv;
    return getsockopt(fd, SOL_SOCKET, opt, &tv, &len) == 0 && tv.tv_sec == 0 &&
           (tv.tv_usec == 0 || tv.tv_usec == 300000);
}

// Closes the socket pair of a call that should have timed out; 0 if it did
// (EAGAIN), 1 if it returned data, 2 if the socket's timeout is not what was
// set, -errno for another error.
int timed_out(int sv[2], ssize_t n) {
    int e = errno;
    bool kept = timeout_kept(sv[0], SO_RCVTIMEO) && timeout_kept(sv[0], SO_SNDTIMEO);
    close(sv[0]);
    close(sv[1]);
    if (!kept) {
        return 2;
    }
    return n == -1 && (e == EAGAIN || e == EWOULDBLOCK) ? 0 : n >= 0 ? 1
                                                                     : -e;
}
int call_recv_timeout() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return -errno;
    }
    timeval tv{0, 300000};
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    ssize_t n = recv(sv[0], &c, 1, 0);
    return timed_out(sv, n);
}

// A socket pair whose first end times out after 300 ms: its receive side
// (SO_RCVTIMEO) or, with its send buffer filled first, its send side.
int timed_socket(int sv[2], int opt) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return -errno;
    }
    if (opt == SO_SNDTIMEO) {
        static char chunk[4096];
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        while (write(sv[0], chunk, sizeof chunk) > 0) {
        }
        fcntl(sv[0], F_SETFL, 0);
    }
    timeval tv{0, 300000};
    setsockopt(sv[0], SOL_SOCKET, opt, &tv, sizeof tv);
    return 0;
}

// read, readv, recvmsg and write, writev, sendmsg of a socket with a
// timeout: the timeout runs out (EAGAIN).
enum class Way { Plain,
                 Vector,
                 Message };
int call_socket_rw_timeout(int opt, Way way) {
    int sv[2];
    if (int rc = timed_socket(sv, opt); rc != 0) {
        return rc;
    }
    char c = 'x';
    iovec iov{&c, 1};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    const bool in = opt == SO_RCVTIMEO;
    ssize_t n = way == Way::Plain    ? (in ? read(sv[0], &c, 1) : write(sv[0], &c, 1))
                : way == Way::Vector ? (in ? readv(sv[0], &iov, 1) : writev(sv[0], &iov, 1))
                                     : (in ? recvmsg(sv[0], &m, 0) : sendmsg(sv[0], &m, 0));
    return timed_out(sv, n);
}
// splice from a socket with a receive timeout into a pipe, or from a pipe
// with data into a full socket with a send timeout.
int call_splice_timeout(int opt) {
    int sv[2], pf[2];
    if (int rc = timed_socket(sv, opt); rc != 0) {
        return rc;
    }
    if (pipe(pf) != 0) {
        return -errno;
    }
    const bool in = opt == SO_RCVTIMEO;
    if (!in) {
        (void)!write(pf[1], "x", 1);
    }
    ssize_t n = in ? splice(sv[0], nullptr, pf[1], nullptr, 1, 0)
                   : splice(pf[0], nullptr, sv[0], nullptr, 1, 0);
    int e = errno;
    close(pf[0]);
    close(pf[1]);
    errno = e;
    return timed_out(sv, n);
}
int call_splice_in_timeout() { return call_splice_timeout(SO_RCVTIMEO); }
int call_splice_out_timeout() { return call_splice_timeout(SO_SNDTIMEO); }
int call_read_timeout() { return call_socket_rw_timeout(SO_RCVTIMEO, Way::Plain); }
int call_readv_timeout() { return call_socket_rw_timeout(SO_RCVTIMEO, Way::Vector); }
int call_recvmsg_timeout() { return call_socket_rw_timeout(SO_RCVTIMEO, Way::Message); }
int call_write_timeout() { return call_socket_rw_timeout(SO_SNDTIMEO, Way::Plain); }
int call_writev_timeout() { return call_socket_rw_timeout(SO_SNDTIMEO, Way::Vector); }
int call_sendmsg_timeout() { return call_socket_rw_timeout(SO_SNDTIMEO, Way::Message); }

int call_recvmmsg_timeout() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) {
        return -errno;
    }
    timeval tv{0, 300000};
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    iovec iov{&c, 1};
    mmsghdr m{};
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
    int n = recvmmsg(sv[0], &m, 1, 0, nullptr);
    return timed_out(sv, n);
}
int call_epoll_pwait2() {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev[1];
    timespec ts = ms_ts(300);
    int rc = epoll_pwait2(ep, ev, 1, &ts, nullptr);
    int e = errno;
    close(ep);
    return rc == 0 ? 0 : -e;
}
// A connect to a listener whose backlog is full waits for the send timeout.
int call_connect_timeout() {
    int lis = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "orvalk-connect-%d", static_cast<int>(getpid()));
    auto alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(a.sun_path + 1));
    if (bind(lis, reinterpret_cast<sockaddr *>(&a), alen) != 0 || listen(lis, 0) != 0) {
        return -errno;
    }
    std::vector<int> fill;
    int result = -1000;
    for (int i = 0; i < 8 && result == -1000; ++i) {
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        timeval tv{0, 300000};
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        fill.push_back(c);
        double t0 = now_ms();
        if (connect(c, reinterpret_cast<sockaddr *>(&a), alen) != 0) {
            int e = errno;
            // The first refused connect is the one that waited its timeout.
            result = e == EAGAIN && now_ms() - t0 >= 299.0 ? 0 : -e;
        }
    }
    for (int c : fill) {
        close(c);
    }
    close(lis);
    return result;
}

// accept and accept4 on a listener with a receive timeout that nobody
// connects to: EAGAIN after the timeout.
int call_accept_timeout(bool four) {
    int lis = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "orvalk-accept-%d-%d", static_cast<int>(getpid()),
                  four ? 4 : 0);
    auto alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(a.sun_path + 1));
    if (bind(lis, reinterpret_cast<sockaddr *>(&a), alen) != 0 || listen(lis, 1) != 0) {
        return -errno;
    }
    timeval tv{0, 300000};
    setsockopt(lis, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int c = four ? accept4(lis, nullptr, nullptr, SOCK_CLOEXEC) : accept(lis, nullptr, nullptr);
    int e = errno;
    if (c >= 0) {
        close(c);
    }
    close(lis);
    return c == -1 && (e == EAGAIN || e == EWOULDBLOCK) ? 0 : c >= 0 ? 1
                                                                     : -e;
}
int call_accept_timeout() { return call_accept_timeout(false); }
int call_accept4_timeout() { return call_accept_timeout(true); }
int call_send_timeout(bool to) {
    int sv[2];
    if (int rc = timed_socket(sv, SO_SNDTIMEO); rc != 0) {
        return rc;
    }
    char c = 'x';
    return timed_out(sv, to ? sendto(sv[0], &c, 1, 0, nullptr, 0) : send(sv[0], &c, 1, 0));
}
int call_send_timeout() { return call_send_timeout(false); }
int call_sendto_timeout() { return call_send_timeout(true); }

// sigwaitinfo for a blocked signal that a thread of the task's own sends
// after 300 ms: the signal, not an early EINTR.
struct LateSignal {
    pid_t group, tid;
};
void *send_late_signal(void *p) {
    const auto *to = static_cast<const LateSignal *>(p);
    timespec ts = ms_ts(300);
    nanosleep(&ts, nullptr);
    syscall(SYS_tgkill, to->group, to->tid, SIGRTMAX);
    return nullptr;
}
int call_sigwaitinfo() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGRTMAX);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    LateSignal to{static_cast<pid_t>(syscall(SYS_getpid)), static_cast<pid_t>(syscall(SYS_gettid))};
    pthread_t th;
    pthread_create(&th, nullptr, send_late_signal, &to);
    int rc = sigwaitinfo(&s, nullptr);
    int e = errno;
    pthread_join(th, nullptr);
    if (rc != SIGRTMAX) {
        timespec zero{0, 0};
        sigtimedwait(&s, nullptr, &zero); // the signal still pending
    }
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    return rc == SIGRTMAX ? 0 : rc < 0 ? -e
                                       : 1000 + rc;
}

// A host thread writes one byte after 300 ms; the task's read blocks.
void *late_writer(void *p) {
    int fd = *static_cast<int *>(p);
    timespec ts = ms_ts(300);
    nanosleep(&ts, nullptr);
    ssize_t w = write(fd, "x", 1);
    (void)w;
    return nullptr;
}
int call_read() {
    int fds[2];
    if (pipe(fds) != 0) {
        return -errno;
    }
    pthread_t th;
    pthread_create(&th, nullptr, late_writer, &fds[1]);
    char c = 0;
    ssize_t n = read(fds[0], &c, 1);
    int e = errno;
    pthread_join(th, nullptr);
    close(fds[0]);
    close(fds[1]);
    return n == 1 && c == 'x' ? 0 : -e;
}
// The application's own signal, with a handler installed without
// SA_RESTART, ends a blocking call with EINTR in a plain thread; the port
// must pass that on, not take it for one of its stops and wait on. A thread
// of the task's own sends it at 300 ms and ends the wait at 1000 ms either
// way (so a swallowed EINTR shows as a late success, not as a hang).
struct OwnSignal {
    pid_t group;
    pid_t tid;
    int fd;                  // what the unblocking step works on
    void (*unblock)(int fd); // run at unblock_ms
    long unblock_ms;
    bool send = true; // SIGWINCH at 300 ms
};
// The calling task's own SIGWINCH sender and unblocker, for a thread of it.
OwnSignal own_signal(int fd, void (*unblock)(int), long unblock_ms, bool send) {
    return {static_cast<pid_t>(syscall(SYS_getpid)), static_cast<pid_t>(syscall(SYS_gettid)), fd,
            unblock, unblock_ms, send};
}
void *own_signal_sender(void *p) {
    auto *o = static_cast<OwnSignal *>(p);
    timespec ts = ms_ts(300);
    nanosleep(&ts, nullptr);
    if (o->send) {
        syscall(SYS_tgkill, o->group, o->tid, SIGWINCH);
    }
    ts = ms_ts(o->unblock_ms - 300);
    nanosleep(&ts, nullptr);
    o->unblock(o->fd);
    return nullptr;
}
void on_own_signal(int) {}

// Each case: set up, then the blocking call; fd[1] is what unblock gets.
struct OwnSignalCase {
    const char *name;
    bool (*set_up)(int fd[2]);
    long (*call)(int fd[2]);
    void (*unblock)(int fd);
};
char g_big[1 << 16];
const OwnSignalCase kOwnSignalCases[] = {
    {"read of a pipe", [](int fd[2]) { return pipe(fd) == 0; },
     [](int fd[2]) {
         char c;
         return static_cast<long>(read(fd[0], &c, 1));
     },
     [](int fd) { (void)!write(fd, "x", 1); }},
    {"recv of a socket without a timeout",
     [](int fd[2]) { return socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0; },
     [](int fd[2]) {
         char c;
         return static_cast<long>(recv(fd[0], &c, 1, 0));
     },
     [](int fd) { (void)!send(fd, "x", 1, 0); }},
    {"write to a full pipe",
     [](int fd[2]) {
         if (pipe(fd) != 0) {
             return false;
         }
         int fl = fcntl(fd[1], F_GETFL);
         fcntl(fd[1], F_SETFL, fl | O_NONBLOCK);
         while (write(fd[1], g_big, sizeof g_big) > 0) {
         }
         fcntl(fd[1], F_SETFL, fl);
         std::swap(fd[0], fd[1]); // the call writes fd[0]; the reader drains fd[1]
         return true;
     },
     [](int fd[2]) { return static_cast<long>(write(fd[0], g_big, 1)); },
     [](int fd) { (void)!read(fd, g_big, sizeof g_big); }},
    {"epoll_wait for an event count",
     [](int fd[2]) {
         fd[0] = epoll_create1(EPOLL_CLOEXEC);
         fd[1] = eventfd(0, EFD_CLOEXEC);
         epoll_event ev{};
         ev.events = EPOLLIN;
         return fd[0] >= 0 && fd[1] >= 0 && epoll_ctl(fd[0], EPOLL_CTL_ADD, fd[1], &ev) == 0;
     },
     [](int fd[2]) {
         epoll_event ev[1];
         return static_cast<long>(epoll_wait(fd[0], ev, 1, 2000));
     },
     [](int fd) {
         uint64_t one = 1;
         (void)!write(fd, &one, sizeof one);
     }},
};

int call_own_signal_eintr() {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = on_own_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART
    sigaction(SIGWINCH, &sa, &old);
    int failed = 0;
    for (const OwnSignalCase &c : kOwnSignalCases) {
        int fd[2];
        if (!c.set_up(fd)) {
            failed = -errno;
            break;
        }
        OwnSignal o = own_signal(fd[1], c.unblock, 1000, true);
        pthread_t th;
        pthread_create(&th, nullptr, own_signal_sender, &o);
        double t0 = now_ms();
        long rc = c.call(fd);
        int e = errno;
        double took = now_ms() - t0;
        pthread_join(th, nullptr);
        close(fd[0]);
        close(fd[1]);
        if (rc != -1 || e != EINTR || took > 800.0) {
            std::fprintf(stderr, "%s: returned %ld (%s) after %.0f ms, not EINTR at 300 ms\n", c.name, rc,
                         rc < 0 ? strerror(e) : "-", took);
            failed = -EINTR;
        }
    }
    sigaction(SIGWINCH, &old, nullptr);
    return failed;
}

// A terminal in non-canonical mode with VMIN 0 and VTIME 5 (a serial line
// read with a timeout): the read returns 0 after 500 ms. Linux restarts it
// with the whole VTIME after each stop; a byte typed at 2 s ends a read
// that would never time out, so that such a fault shows as a late byte. A
// thread of the task's own may send it SIGWINCH at 300 ms: a handler with
// SA_RESTART restarts the read (whole VTIME again: 0 at 800 ms), one without
// ends it with EINTR.
struct TtyCase {
    const char *name;
    bool vector;  // readv instead of read
    int sa_flags; // of the SIGWINCH handler; -1: no signal
    ssize_t rc;
    int err;
    double min_ms, max_ms;
};
const TtyCase kTtyCases[] = {
    {"read", false, -1, 0, 0, 490.0, 1500.0},
    {"readv", true, -1, 0, 0, 490.0, 1500.0},
    {"read, a handler with SA_RESTART at 300 ms", false, SA_RESTART, 0, 0, 790.0, 1700.0},
    {"read, a handler without SA_RESTART at 300 ms", false, 0, -1, EINTR, 290.0, 700.0},
};
int tty_case(const TtyCase &c) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return -errno;
    }
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        return -errno;
    }
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    tcsetattr(slave, TCSANOW, &t);
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = on_own_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = c.sa_flags < 0 ? 0 : c.sa_flags;
    sigaction(SIGWINCH, &sa, &old);
    OwnSignal ty = own_signal(
        master, [](int fd) { (void)!write(fd, "x", 1); }, 2000, c.sa_flags >= 0);
    pthread_t th;
    pthread_create(&th, nullptr, own_signal_sender, &ty);
    double t0 = now_ms();
    char ch;
    iovec iov{&ch, 1};
    ssize_t n = c.vector ? readv(slave, &iov, 1) : read(slave, &ch, 1);
    int e = errno;
    double took = now_ms() - t0;
    pthread_join(th, nullptr);
    sigaction(SIGWINCH, &old, nullptr);
    close(slave);
    close(master);
    if (n != c.rc || (n < 0 && e != c.err) || took < c.min_ms || took > c.max_ms) {
        std::fprintf(stderr, "terminal with VTIME 5, %s: %zd (%s) after %.0f ms\n", c.name, n,
                     n < 0 ? strerror(e) : "-", took);
        return n < 0 ? -e : -1000;
    }
    return 0;
}
int call_tty_vtime() {
    for (const TtyCase &c : kTtyCases) {
        if (int rc = tty_case(c); rc != 0) {
            return rc;
        }
    }
    return 0;
}

int call_spawn_wait() {
    pid_t pid;
    char sh[] = "/bin/sh", c[] = "-c", cmd[] = "sleep 0.3";
    char *args[] = {sh, c, cmd, nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, args, environ) != 0) {
        return -1000;
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) {
        return -errno;
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 2;
}
int call_system() { return system("sleep 0.3") == 0 ? 0 : 3; }

// A 1 MiB write into a pipe that a host thread drains slowly: every byte
// arrives, through the loop a caller writes around write().
struct Drain {
    int fd;
    size_t got;
};
void *drainer(void *p) {
    auto *d = static_cast<Drain *>(p);
    char buf[4096];
    for (;;) {
        ssize_t n = read(d->fd, buf, sizeof buf);
        if (n <= 0) {
            return nullptr;
        }
        d->got += static_cast<size_t>(n);
        timespec ts = ms_ts(1);
        nanosleep(&ts, nullptr);
    }
}
int call_pipe_write() {
    int fds[2];
    if (pipe(fds) != 0) {
        return -errno;
    }
    Drain d{fds[0], 0};
    pthread_t th;
    pthread_create(&th, nullptr, drainer, &d);
    static char block[1 << 20];
    size_t done = 0;
    int err = 0;
    while (done < sizeof block) {
        ssize_t n = write(fds[1], block + done, sizeof block - done);
        if (n < 0) {
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fds[1]);
    pthread_join(th, nullptr);
    close(fds[0]);
    return err != 0 ? -err : d.got == sizeof block ? 0
                                                   : 4;
}

// A host thread sends 30 pieces of 100 bytes, one every 10 ms.
void *trickle(void *p) {
    int fd = *static_cast<int *>(p);
    static const char piece[100] = {};
    for (int i = 0; i < 30; ++i) {
        timespec ts = ms_ts(10);
        nanosleep(&ts, nullptr);
        ssize_t w = send(fd, piece, sizeof piece, 0);
        (void)w;
    }
    return nullptr;
}

// How a receive waits for more than has come: MSG_WAITALL (recv, recvmsg)
// or SO_RCVLOWAT (read, readv).
enum class Wait { Recv,
                  RecvMsg,
                  Read,
                  Readv };
ssize_t receive_waiting(Wait w, int fd, char *buf, size_t n) {
    iovec iov[2] = {{buf, n / 3}, {buf + n / 3, n - n / 3}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    switch (w) {
    case Wait::Recv:
        return recv(fd, buf, n, MSG_WAITALL);
    case Wait::RecvMsg:
        return recvmsg(fd, &m, MSG_WAITALL);
    case Wait::Read:
        return read(fd, buf, n);
    case Wait::Readv:
        return readv(fd, iov, 2);
    }
    return -1;
}

// A receive that waits for all 3000 bytes of the trickle; 0 when all came
// in one call, whichever way it waits (two buffers for recvmsg and readv).
int call_stream_wait(Wait w) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return -errno;
    }
    int want = 3000;
    if (w == Wait::Read || w == Wait::Readv) {
        setsockopt(sv[0], SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want);
    }
    pthread_t th;
    pthread_create(&th, nullptr, trickle, &sv[1]);
    static char buf[3000];
    ssize_t n = receive_waiting(w, sv[0], buf, sizeof buf);
    int e = errno;
    pthread_join(th, nullptr);
    close(sv[0]);
    close(sv[1]);
    return n == want ? 0 : n < 0 ? -e
                                 : 1000 + static_cast<int>(n);
}
int call_recv_waitall() { return call_stream_wait(Wait::Recv); }
int call_read_lowat() { return call_stream_wait(Wait::Read); }
int call_recvmsg_waitall() { return call_stream_wait(Wait::RecvMsg); }
int call_readv_lowat() { return call_stream_wait(Wait::Readv); }

// A descriptor passed with the later part of what a recvmsg with
// MSG_WAITALL waits for must reach the task, however many calls it takes
// (a stop may end the first one short; its rest must not drop control
// messages). The sender sends 10 bytes, then 90 with a descriptor.
// One buffer and room for one descriptor.
struct OneFdMsg {
    iovec iov;
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    OneFdMsg(void *p, size_t n) : iov{p, n} {
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
    }
    OneFdMsg(const OneFdMsg &) = delete; // m points into it
    OneFdMsg &operator=(const OneFdMsg &) = delete;
};
void *send_with_descriptor(void *p) {
    int fd = *static_cast<int *>(p);
    static char data[90] = {};
    (void)!send(fd, data, 10, 0);
    timespec ts = ms_ts(200);
    nanosleep(&ts, nullptr);
    int passed = STDERR_FILENO;
    OneFdMsg one(data, sizeof data);
    msghdr &m = one.m;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
    (void)!sendmsg(fd, &m, 0);
    return nullptr;
}
int call_recvmsg_descriptor() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return -errno;
    }
    pthread_t th;
    pthread_create(&th, nullptr, send_with_descriptor, &sv[1]);
    char buf[100];
    size_t got = 0;
    int fds = 0;
    while (got < sizeof buf) {
        OneFdMsg one(buf + got, sizeof buf - got);
        msghdr &m = one.m;
        ssize_t n = recvmsg(sv[0], &m, MSG_WAITALL);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
                close(fd);
                ++fds;
            }
        }
    }
    pthread_join(th, nullptr);
    close(sv[0]);
    close(sv[1]);
    return got == sizeof buf && fds == 1 ? 0 : 2000 + fds;
}

// A host thread sends one byte every 50 ms, 40 in all.
void *slow_trickle(void *p) {
    int fd = *static_cast<int *>(p);
    for (int i = 0; i < 40; ++i) {
        timespec ts = ms_ts(50);
        nanosleep(&ts, nullptr);
        if (send(fd, "b", 1, MSG_NOSIGNAL) != 1) {
            break; // the receiver is gone
        }
    }
    return nullptr;
}

// Waiting for 40 bytes of the slow trickle on a socket with a 200 ms
// receive timeout: Linux returns what came when the timeout runs out (3 or
// 4 bytes), also after stops; each way in turn.
int call_stream_wait_timeout() {
    for (Wait w : {Wait::Recv, Wait::RecvMsg, Wait::Read, Wait::Readv}) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            return -errno;
        }
        int want = 40;
        setsockopt(sv[0], SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want);
        timeval tv{0, 200000};
        setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        pthread_t th;
        pthread_create(&th, nullptr, slow_trickle, &sv[1]);
        char buf[40];
        double t0 = now_ms();
        ssize_t n = receive_waiting(w, sv[0], buf, sizeof buf);
        double took = now_ms() - t0;
        shutdown(sv[0], SHUT_RDWR);
        pthread_join(th, nullptr);
        close(sv[0]);
        close(sv[1]);
        if (n < 1 || n > 8 || took < 190.0 || took > 500.0) {
            std::fprintf(stderr, "way %d: %zd bytes after %.0f ms, not 3 or 4 after 200 ms\n",
                         static_cast<int>(w), n, took);
            return n < 0 ? -1 : 1000 + static_cast<int>(n);
        }
    }
    return 0;
}

// Datagrams sent by a host thread of the task, each after its gap (ms).
struct Datagrams {
    int fd;
    std::vector<long> gaps_ms;
};
void *send_datagrams(void *p) {
    const Datagrams *d = static_cast<const Datagrams *>(p);
    for (long gap : d->gaps_ms) {
        timespec ts = ms_ts(gap);
        nanosleep(&ts, nullptr);
        ssize_t w = send(d->fd, "d", 1, 0);
        (void)w;
    }
    return nullptr;
}

// recvmmsg of up to two datagrams while they are sent after gaps; the
// socket's own receive timeout is rcv_ms (0: none). Gives the count (or
// -errno) and the time the call took; the datagrams left are received after.
struct MmsgOutcome {
    int n;
    double took_ms;
};
MmsgOutcome recvmmsg_of(timespec *timeout, std::vector<long> gaps_ms, long rcv_ms) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) {
        return {-errno, 0.0};
    }
    if (rcv_ms > 0) {
        timeval tv{rcv_ms / 1000, (rcv_ms % 1000) * 1000};
        setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    Datagrams d{sv[1], std::move(gaps_ms)};
    pthread_t th;
    pthread_create(&th, nullptr, send_datagrams, &d);
    char c[2] = {};
    iovec iov[2]{{&c[0], 1}, {&c[1], 1}};
    mmsghdr m[2]{};
    for (int i = 0; i < 2; ++i) {
        m[i].msg_hdr.msg_iov = &iov[i];
        m[i].msg_hdr.msg_iovlen = 1;
    }
    double t0 = now_ms();
    int n = recvmmsg(sv[0], m, 2, 0, timeout);
    MmsgOutcome out{n < 0 ? -errno : n, now_ms() - t0};
    pthread_join(th, nullptr);
    close(sv[0]);
    close(sv[1]);
    return out;
}

// Three datagrams at 150, 300 and 350 ms: recvmmsg of two must give both,
// and the recv after it the third.
int call_recvmmsg_two() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) {
        return -errno;
    }
    Datagrams d{sv[1], {150L, 150L, 50L}};
    pthread_t th;
    pthread_create(&th, nullptr, send_datagrams, &d);
    char c[3] = {};
    iovec iov[2]{{&c[0], 1}, {&c[1], 1}};
    mmsghdr m[2]{};
    m[0].msg_hdr.msg_iov = &iov[0];
    m[0].msg_hdr.msg_iovlen = 1;
    m[1].msg_hdr.msg_iov = &iov[1];
    m[1].msg_hdr.msg_iovlen = 1;
    int n = recvmmsg(sv[0], m, 2, 0, nullptr);
    int e = errno;
    ssize_t r = recv(sv[0], &c[2], 1, 0);
    int e2 = errno;
    pthread_join(th, nullptr);
    close(sv[0]);
    close(sv[1]);
    return n != 2 ? (n < 0 ? -e : 1000 + n) : r != 1 ? -e2
                                                     : 0;
}

// recvmmsg's own timeout, which Linux judges after each datagram, in a task
// held at every tick as in a plain thread:
//  - 400 ms, datagrams at 150 and 300 ms: both, and the timeout left at what
//    is left of it (Linux counts it afresh from each restart a stop causes);
//  - 100 ms with a socket timeout of 1 s, two datagrams at 150 ms: the first
//    one only (a stop must not start the 100 ms again);
//  - a timeout that cannot be read: EFAULT, as Linux gives (where time_t
//    has 64 bits: with 32 bits, the i386 library reads the timeout itself
//    to convert it, and faults as in any program).
int call_recvmmsg_timeouts() {
    timespec ts = ms_ts(400);
    MmsgOutcome o = recvmmsg_of(&ts, {150L, 150L}, 0);
    double left_ms = static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
    double want_ms = o.took_ms < 400.0 ? 400.0 - o.took_ms : 0.0;
    if (o.n != 2 || left_ms > want_ms + 30.0 || left_ms < want_ms - 30.0) {
        return o.n != 2 ? 1000 + o.n : 2000 + static_cast<int>(left_ms);
    }
    ts = ms_ts(100);
    o = recvmmsg_of(&ts, {150L, 0L}, 1000);
    if (o.n != 1) {
        return 3000 + o.n;
    }
    if (sizeof(time_t) < 8) {
        return 0;
    }
    o = recvmmsg_of(reinterpret_cast<timespec *>(8), {0L}, 0);
    return o.n == -EFAULT ? 0 : 4000 + o.n;
}

// sendmmsg, sendfile and sendfile64 (what a build with 64-bit file offsets
// calls) to a full socket with SO_SNDTIMEO: EAGAIN after it.
enum class Full { Mmsg,
                  File,
                  File64 };
int call_send_full(Full how) {
    int sv[2];
    if (int rc = timed_socket(sv, SO_SNDTIMEO); rc != 0) {
        return rc;
    }
    ssize_t n;
    if (how != Full::Mmsg) {
        FILE *f = tmpfile();
        std::fputs("x", f);
        std::fflush(f);
        off_t at = 0;
        off64_t at64 = 0;
        n = how == Full::File ? sendfile(sv[0], fileno(f), &at, 1) : sendfile64(sv[0], fileno(f), &at64, 1);
        int e = errno;
        std::fclose(f);
        errno = e;
    } else {
        char c = 'x';
        iovec iov{&c, 1};
        mmsghdr m{};
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
        n = sendmmsg(sv[0], &m, 1, 0);
    }
    return timed_out(sv, n);
}
int call_sendmmsg_timeout() { return call_send_full(Full::Mmsg); }
int call_sendfile_timeout() { return call_send_full(Full::File); }
int call_sendfile64_timeout() { return call_send_full(Full::File64); }

// A host thread that the task starts is stopped with the task: its calls
// are made again like the task's own.
void *epoll_in_thread(void *p) {
    *static_cast<int *>(p) = call_epoll();
    return nullptr;
}
int call_epoll_in_own_thread() {
    int rc = -1000;
    pthread_t th;
    pthread_create(&th, nullptr, epoll_in_thread, &rc);
    pthread_join(th, nullptr);
    return rc;
}

const HostCall kHostCalls[] = {
    {"sleep", 1000, call_sleep},
    {"usleep", 300, call_usleep},
    {"nanosleep", 300, call_nanosleep},
    {"clock_nanosleep", 300, call_clock_nanosleep},
    {"poll", 300, call_poll},
    {"select", 300, call_select},
    {"epoll_wait", 300, call_epoll},
    {"sem_timedwait", 300, call_sem_timedwait},
    {"semtimedop", 300, call_semtimedop},
    {"semop for a post after 300 ms", 300, call_semop},
    {"sigtimedwait", 300, call_sigtimedwait},
    {"recv with SO_RCVTIMEO", 300, call_recv_timeout},
    {"recvmmsg with SO_RCVTIMEO", 300, call_recvmmsg_timeout},
    {"recvmsg with SO_RCVTIMEO", 300, call_recvmsg_timeout},
    {"sendmsg to a full socket with SO_SNDTIMEO", 300, call_sendmsg_timeout},
    {"read of a socket with SO_RCVTIMEO", 300, call_read_timeout},
    {"readv of a socket with SO_RCVTIMEO", 300, call_readv_timeout},
    {"write to a full socket with SO_SNDTIMEO", 300, call_write_timeout},
    {"writev to a full socket with SO_SNDTIMEO", 300, call_writev_timeout},
    {"sendmmsg to a full socket with SO_SNDTIMEO", 300, call_sendmmsg_timeout},
    {"sendfile to a full socket with SO_SNDTIMEO", 300, call_sendfile_timeout},
    {"sendfile64 to a full socket with SO_SNDTIMEO", 300, call_sendfile64_timeout},
    {"splice of a socket with SO_RCVTIMEO", 300, call_splice_in_timeout},
    {"splice to a full socket with SO_SNDTIMEO", 300, call_splice_out_timeout},
    {"recv with MSG_WAITALL of a trickle", 290, call_recv_waitall},
    {"read with SO_RCVLOWAT of a trickle", 290, call_read_lowat},
    {"recvmsg with MSG_WAITALL of a trickle", 290, call_recvmsg_waitall},
    {"readv with SO_RCVLOWAT of a trickle", 290, call_readv_lowat},
    {"a receive that waits for all, with SO_RCVTIMEO", 800, call_stream_wait_timeout},
    {"recvmsg with MSG_WAITALL of a descriptor passed late", 200, call_recvmsg_descriptor},
    {"recvmmsg of two datagrams, then recv", 300, call_recvmmsg_two},
    {"recvmmsg with timeouts of its own", 250, call_recvmmsg_timeouts},
    {"sigtimedwait with the bounds of a timeout", 0, call_sigtimedwait_bounds},
    {"epoll_wait in a thread the task started", 300, call_epoll_in_own_thread},
    {"epoll_pwait2", 300, call_epoll_pwait2},
    {"connect with SO_SNDTIMEO", 300, call_connect_timeout},
    {"accept with SO_RCVTIMEO", 300, call_accept_timeout},
    {"accept4 with SO_RCVTIMEO", 300, call_accept4_timeout},
    {"send to a full socket with SO_SNDTIMEO", 300, call_send_timeout},
    {"sendto to a full socket with SO_SNDTIMEO", 300, call_sendto_timeout},
    {"sigwaitinfo of a signal sent after 300 ms", 300, call_sigwaitinfo},
    {"pthread_cond_timedwait", 300, call_cond_timedwait},
    {"read", 300, call_read},
    {"posix_spawn+waitpid", 300, call_spawn_wait},
    {"system", 300, call_system},
    {"pipe write loop", 0, call_pipe_write},
    {"an EINTR of the application's own signal", 300, call_own_signal_eintr},
    {"recv, read and recvfrom of a fortified build", 900, call_fortified_receives},
    {"read and readv of a terminal with VTIME", 2000, call_tty_vtime},
};

std::atomic<int> g_preemptions{0};

// Wakes at every tick, so that the task under test is held ~50 times a second.
void ticker(void *) {
    for (;;) {
        g_preemptions.fetch_add(1);
        OSTimeDly(1);
    }
}

void hostcalls_task(void *) {
    for (const HostCall &c : kHostCalls) {
        int before = g_preemptions.load();
        double t0 = now_ms();
        int rc = c.call();
        double took = now_ms() - t0;
        CHECK(rc == 0, "%s returned %d (%s) after %.1f ms", c.name, rc, rc < 0 ? strerror(-rc) : "-", took);
        CHECK(took >= static_cast<double>(c.wait_ms) - 1.0, "%s returned after %.1f ms, not %ld", c.name, took,
              c.wait_ms);
        CHECK(c.wait_ms < 100 || g_preemptions.load() - before >= 5, "%s: only %d ticks ran meanwhile", c.name,
              g_preemptions.load() - before);
    }
    // The elapsed-time service calibrates against a full second.
    PC_ElapsedInit();
    PC_ElapsedStart(0);
    timespec ts = ms_ts(100);
    nanosleep(&ts, nullptr);
    INT32U us = PC_ElapsedStop(0);
    CHECK(us > 90000u && us < 200000u, "a 100 ms sleep measured %u us", us);
    pass();
}

int scenario_hostcalls() {
    OSInit();
    spawn(hostcalls_task, 20);
    spawn(ticker, 5);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* lines: a line signal sent to the process, or raised by a task             */
/* ------------------------------------------------------------------------ */

OS_EVENT *g_line_sem;
std::atomic<int> g_line1_runs{0};

void line1_isr() {
    g_line1_runs.fetch_add(1);
    OSSemPost(g_line_sem);
}

// Whether the calling thread has an interrupt signal blocked, read with the
// system call itself, as a raw clone or a library the port does not see
// would find it.
bool lines_blocked_here() {
    sigset_t m;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &m, NSIG / 8);
    return sigismember(&m, SIGUSR2) == 1;
}

// The line's handler must have run well before the next tick would serve it.
void expect_prompt_post(const char *how) {
    OSTimeDly(1); // just after a tick
    double t0 = now_ms();
    INT8U err;
    OSSemPend(g_line_sem, 25, &err);
    double took = now_ms() - t0;
    CHECK(err == OS_ERR_NONE, "%s: the line's handler did not post (error %u)", how, err);
    CHECK(took < 10.0, "%s: the post came after %.1f ms", how, took);
}

// A thread the task started raises line 1 after 30 ms.
void *raise_later(void *) {
    timespec ts = ms_ts(30);
    nanosleep(&ts, nullptr);
    OSPortRaiseLine(1);
    return nullptr;
}

// The task sleeps meanwhile: the line is serviced, and the sleep, in which
// no handler ran, is not cut short.
void expect_raise_from_own_thread() {
    pthread_t th;
    pthread_create(&th, nullptr, raise_later, nullptr);
    double t0 = now_ms();
    timespec ts = ms_ts(100);
    int rc = nanosleep(&ts, nullptr);
    double took = now_ms() - t0;
    pthread_join(th, nullptr);
    CHECK(rc == 0 && took >= 99.0, "the task's sleep ended after %.1f ms (%d)", took, rc);
    CHECK(OSSemAccept(g_line_sem) == 1u, "OSPortRaiseLine from the task's own thread: no post");
}

void lines_task(void *) {
    g_line_sem = OSSemCreate(0);
    PC_IntVectSet(1, line1_isr);
    kill(static_cast<pid_t>(hMainThread), SIGUSR2); // the program's process id
    expect_prompt_post("kill() to the process");
    raise(SIGUSR2);
    expect_prompt_post("raise() in a task");
    // Right after a switch, with no kernel call to follow: the handler runs
    // while the task computes, not at its next critical section.
    OSTimeDly(1);
    CHECK(!lines_blocked_here(), "back from a delay the task's interrupt signals are blocked");
    // Each way a task signals, itself or its group (killpg with no signal:
    // the line would reach the interrupt thread from the other threads).
    struct Send {
        const char *name;
        int (*send)();
        bool line; // a line signal to itself: its handler runs at once
    };
    const Send sends[] = {
        {"raise", [] { return raise(SIGUSR2); }, true},
        {"kill", [] { return kill(getpid(), SIGUSR2); }, true},
        {"sigqueue", [] { return sigqueue(getpid(), SIGUSR2, sigval{}); }, true},
        {"killpg", [] { return killpg(getpgrp(), 0); }, false},
    };
    for (const Send &s : sends) {
        CHECK(!lines_blocked_here(), "before %s, back from a delay the interrupt signals are blocked",
              s.name);
        int before = g_line1_runs.load();
        CHECK(s.send() == 0, "%s: %s", s.name, strerror(errno));
        CHECK(!lines_blocked_here(), "after %s() the task's interrupt signals are still blocked", s.name);
        double t0 = now_ms();
        while (s.line && g_line1_runs.load() == before && now_ms() - t0 < 15.0) {
        }
        CHECK(!s.line || g_line1_runs.load() != before,
              "a line signal to itself by %s() just after a switch: no handler within 15 ms", s.name);
        (void)OSSemAccept(g_line_sem);
        OSTimeDly(1);
    }
    OSPortRaiseLine(1);
    expect_prompt_post("OSPortRaiseLine() in a task");
    expect_raise_from_own_thread();
    pass();
}

int scenario_lines() {
    OSInit();
    spawn(lines_task, 10);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* child: a child of a task starts as a plain program's does                 */
/* ------------------------------------------------------------------------ */

std::string status_field(pid_t pid, const char *field) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE *f = std::fopen(path, "r");
    std::string value;
    char line[256];
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, std::strlen(field)) == 0) {
            value = line + std::strlen(field);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \n") + 1);
        }
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return value;
}

bool all_zero(const std::string &mask) {
    return !mask.empty() && mask.find_first_not_of('0') == std::string::npos;
}

void *own_mask_clean(void *) {
    sigset_t m;
    pthread_sigmask(SIG_BLOCK, nullptr, &m);
    bool clean = sigismember(&m, SIGUSR1) == 0 && sigismember(&m, SIGUSR2) == 0 &&
                 sigismember(&m, SIGCONT) == 0;
    return clean ? &g_line1_runs : nullptr;
}

// The terminal's keys a task keeps blocked (port_keys.cpp), as its mask
// has them: each bit SIGINT, SIGTSTP, SIGHUP, SIGTERM.
unsigned keys_blocked_here() {
    sigset_t m;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &m, NSIG / 8);
    unsigned bits = 0;
    const int keys[] = {SIGINT, SIGTSTP, SIGHUP, SIGTERM};
    for (unsigned i = 0; i < 4u; ++i) {
        bits |= sigismember(&m, keys[i]) == 1 ? 1u << i : 0u;
    }
    return bits;
}

// system() and popen() start the shell, which here clears its own mask, so
// their child shows nothing. What shows that they started it from the task's
// own mask is that mask once the call is back: system() restores the mask it
// found, popen() leaves it alone. The keys, open for the length of the call,
// are blocked again after it: else a key to the group would cut the task's
// next wait short.
void expect_settled_by_shell_calls() {
    struct ShellCall {
        const char *name;
        bool (*run)();
    };
    const ShellCall calls[] = {
        {"system", [] { return system("true") == 0; }},
        {"popen", [] {
             FILE *p = popen("true", "r");
             return p != nullptr && pclose(p) == 0;
         }},
    };
    for (const ShellCall &c : calls) {
        OSTimeDly(1);
        CHECK(!lines_blocked_here(), "back from a delay the task's interrupt signals are blocked");
        unsigned keys = keys_blocked_here();
        CHECK(keys != 0u, "before %s() the task has none of the keys blocked", c.name);
        CHECK(c.run(), "%s(\"true\") failed", c.name);
        CHECK(!lines_blocked_here(), "after %s() the task's interrupt signals are still blocked",
              c.name);
        CHECK(keys_blocked_here() == keys, "after %s() the task's keys blocked are %#x, not %#x",
              c.name, keys_blocked_here(), keys);
    }
}

// Just after a switch, what the task starts has nothing blocked.
void expect_clean_starts_after_switch() {
    OSTimeDly(1);
    CHECK(!lines_blocked_here(), "back from a delay the task's interrupt signals are blocked");
    pid_t pid = fork();
    if (pid == 0) {
        _exit(all_zero(status_field(getpid(), "SigBlk:")) ? 0 : 1);
    }
    int st = 0;
    CHECK(pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0,
          "a fork() child starts with signals blocked (%#x)", st);

    // vfork() and exec: the child shares the task's memory until the exec.
    OSTimeDly(1);
    char sleep_path[] = "/bin/sleep", five[] = "5";
    char *args[] = {sleep_path, five, nullptr};
    pid = vfork();
    if (pid == 0) {
        execv(sleep_path, args);
        _exit(127);
    }
    timespec ts = ms_ts(100);
    nanosleep(&ts, nullptr); // the child has exec'd by now
    std::string vfork_mask = pid > 0 ? status_field(pid, "SigBlk:") : "";
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    CHECK(all_zero(vfork_mask), "a vfork() child's program starts with signals blocked: %s",
          vfork_mask.c_str());
    CHECK(!lines_blocked_here(), "after a vfork() child's exec the task's interrupt signals stay "
                                 "blocked");

    // A mask the task saves just after a switch and restores after a
    // critical section must not bring a block back.
    OSTimeDly(1);
    sigset_t winch, saved;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &winch, &saved);
    (void)OSTimeGet();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pid = fork();
    if (pid == 0) {
        _exit(all_zero(status_field(getpid(), "SigBlk:")) ? 0 : 1);
    }
    CHECK(pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0,
          "after a saved mask was restored, a fork() child starts with signals blocked (%#x)", st);

    OSTimeDly(1);
    pthread_t th;
    void *clean = nullptr;
    CHECK(pthread_create(&th, nullptr, own_mask_clean, nullptr) == 0, "pthread_create");
    pthread_join(th, &clean);
    CHECK(clean != nullptr, "a thread the task starts inherits its blocked interrupt signals");
    expect_settled_by_shell_calls();
}

// The calling process's own mask, read from its status file without the
// library's stdio (a _Fork child must not take the library's locks): true
// when nothing is blocked.
bool own_mask_clear() {
    char buf[2048];
    int fd = static_cast<int>(syscall(SYS_open, "/proc/self/status", O_RDONLY | O_CLOEXEC));
    long n = fd >= 0 ? syscall(SYS_read, fd, buf, sizeof buf - 1u) : -1;
    if (fd >= 0) {
        syscall(SYS_close, fd);
    }
    buf[n > 0 ? n : 0] = '\0';
    const char *at = std::strstr(buf, "SigBlk:");
    return at != nullptr && std::strtoull(at + 7, nullptr, 16) == 0u;
}

// A thread keeps the terminal's keys blocked, as a plain program's threads
// leave them to its main thread: only the interrupt signals count here.
int own_mask_clean_thrd(void *) { return own_mask_clean(nullptr) != nullptr ? 1 : 0; }

// The other calls that start a program or a thread, just after a switch:
// what they start has nothing blocked.
void expect_clean_starts_by_other_calls() {
    struct StartCall {
        const char *name;
        bool (*clean)();
    };
    const StartCall calls[] = {
        {"posix_spawnp", [] {
             pid_t pid;
             char sleep_name[] = "sleep", five[] = "5";
             char *args[] = {sleep_name, five, nullptr};
             if (posix_spawnp(&pid, "sleep", nullptr, nullptr, args, environ) != 0) {
                 return false;
             }
             bool clean = all_zero(status_field(pid, "SigBlk:"));
             kill(pid, SIGKILL);
             waitpid(pid, nullptr, 0);
             return clean;
         }},
        {"_Fork", [] {
             pid_t pid = _Fork();
             if (pid == 0) {
                 _exit(own_mask_clear() ? 0 : 1);
             }
             int st = 0;
             return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
         }},
        {"thrd_create", [] {
             thrd_t th;
             int clean = 0;
             return thrd_create(&th, own_mask_clean_thrd, nullptr) == thrd_success &&
                    thrd_join(th, &clean) == thrd_success && clean == 1;
         }},
    };
    for (const StartCall &c : calls) {
        OSTimeDly(1);
        CHECK(!lines_blocked_here(), "back from a delay the task's interrupt signals are blocked");
        CHECK(c.clean(), "what %s() starts just after a switch has signals blocked", c.name);
    }
}

// What a raw clone child (no wrapper sees it) inherits: its exit status is
// 1 if an interrupt signal is blocked in it.
bool raw_clone_child_clean() {
    long pid = syscall(SYS_clone, static_cast<long>(SIGCHLD), 0L, 0L, 0L, 0L);
    if (pid == 0) {
        syscall(SYS_exit_group, lines_blocked_here() ? 1 : 0);
    }
    int st = 0;
    return pid > 0 && waitpid(static_cast<pid_t>(pid), &st, 0) == pid && WIFEXITED(st) &&
           WEXITSTATUS(st) == 0;
}

OS_EVENT *g_child_sem, *g_child_posted, *g_child_mbox;
OS_FLAG_GRP *g_child_flags;

// Above the task: runs when it is resumed and suspends itself at once.
void child_higher(void *) {
    for (;;) {
        OSTaskSuspend(OS_PRIO_SELF);
    }
}

// Above the task: resumed, it posts a tick later, while the task waits.
void child_poster(void *) {
    for (;;) {
        OSTaskSuspend(OS_PRIO_SELF);
        OSTimeDly(1);
        (void)OSSemPost(g_child_posted);
    }
}

// Back from each way of switching, the task runs its application with the
// mask it had before: nothing blocked in it, nor in a child started by a
// raw clone.
void expect_open_after_each_switch() {
    struct Switch {
        const char *name;
        void (*go)();
    };
    const Switch ways[] = {
        {"a delay", [] { OSTimeDly(1); }},
        {"a pend (its timeout)", [] {
             INT8U err;
             OSSemPend(g_child_sem, 1, &err);
         }},
        {"a yield to a higher task", [] { (void)OSTaskResume(5); }},
        // A wait comes back into its service, which reads how it ended in
        // one more critical section before it returns.
        {"a pend ended by a post", [] {
             INT8U err;
             (void)OSTaskResume(6);
             OSSemPend(g_child_posted, 0, &err);
         }},
        {"a mailbox pend (its timeout)", [] {
             INT8U err;
             (void)OSMboxPend(g_child_mbox, 1, &err);
         }},
        {"a flag pend (its timeout)", [] {
             INT8U err;
             (void)OSFlagPend(g_child_flags, 1u, OS_FLAG_WAIT_SET_ALL, 1, &err);
         }},
    };
    for (const Switch &w : ways) {
        w.go();
        CHECK(!lines_blocked_here(), "back from %s the task's interrupt signals are blocked", w.name);
        w.go();
        CHECK(raw_clone_child_clean(), "back from %s a raw clone child has interrupt signals blocked",
              w.name);
    }
}

void child_task(void *) {
    spawn(child_higher, 5);
    spawn(child_poster, 6);
    expect_open_after_each_switch();
    expect_clean_starts_after_switch();
    expect_clean_starts_by_other_calls();
    OSTimeDly(1);
    pid_t pid;
    char sleep_path[] = "/bin/sleep", five[] = "5";
    char *args[] = {sleep_path, five, nullptr};
    CHECK(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, args, environ) == 0, "posix_spawn");
    timespec ts = ms_ts(100);
    nanosleep(&ts, nullptr); // the child has exec'd by now
    std::string blocked = status_field(pid, "SigBlk:");
    CHECK(blocked.find_first_not_of('0') == std::string::npos, "the child starts with signals blocked: %s",
          blocked.c_str());
    kill(pid, SIGTERM);
    int st = 0;
    double t0 = now_ms();
    CHECK(waitpid(pid, &st, 0) == pid, "waitpid: %s", strerror(errno));
    CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM, "the child's status after SIGTERM: %#x", st);
    CHECK(now_ms() - t0 < 1000.0, "SIGTERM took %.0f ms to end the child", now_ms() - t0);
    pass();
}

int scenario_child() {
    OSInit();
    g_child_sem = OSSemCreate(0);
    g_child_posted = OSSemCreate(0);
    g_child_mbox = OSMboxCreate(nullptr);
    INT8U err;
    g_child_flags = OSFlagCreate(0u, &err);
    spawn(child_task, 10);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* setuid: a credential change after OSInit is refused, the tick goes on     */
/* ------------------------------------------------------------------------ */

void setuid_task(void *) {
    uid_t before = geteuid();
    gid_t group_before = getegid();
    int groups_before = getgroups(0, nullptr);
    // Each way to change them is refused (run as root, a passed one would
    // change them).
    struct Change {
        const char *name;
        int (*call)();
    };
    const Change changes[] = {
        {"setuid", [] { return setuid(65534); }},
        {"setgid", [] { return setgid(65534); }},
        {"seteuid", [] { return seteuid(65534); }},
        {"setegid", [] { return setegid(65534); }},
        {"setreuid", [] { return setreuid(static_cast<uid_t>(-1), 65534); }},
        {"setregid", [] { return setregid(static_cast<gid_t>(-1), 65534); }},
        {"setresuid", [] { return setresuid(static_cast<uid_t>(-1), 65534, static_cast<uid_t>(-1)); }},
        {"setresgid", [] { return setresgid(static_cast<gid_t>(-1), 65534, static_cast<gid_t>(-1)); }},
        {"setgroups", [] { return setgroups(0, nullptr); }},
        {"initgroups", [] { return initgroups("nobody", 65534); }},
    };
    for (const Change &c : changes) {
        errno = 0;
        CHECK(c.call() == -1 && errno == EPERM, "%s after OSInit: errno %d", c.name, errno);
    }
    CHECK(geteuid() == before && getegid() == group_before &&
              getgroups(0, nullptr) == groups_before,
          "the credentials changed");
    INT32U t0 = OSTimeGet();
    OSTimeDly(5);
    CHECK(OSTimeGet() - t0 >= 5u, "time stood still after the refusal");
    pass();
}

int scenario_setuid() {
    // Before OSInit nothing is refused.
    CHECK(setuid(getuid()) == 0, "setuid before OSInit: %s", strerror(errno));
    OSInit();
    spawn(setuid_task, 10);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* foreign: a plain thread calling a kernel service ends the system          */
/* ------------------------------------------------------------------------ */

OS_EVENT *g_foreign_sem;

void *foreign_poster(void *) {
    for (;;) {
        OSSemPost(g_foreign_sem);
    }
    return nullptr;
}

void foreign_task(void *) {
    g_foreign_sem = OSSemCreate(0);
    pthread_t th;
    pthread_create(&th, nullptr, foreign_poster, nullptr);
    INT8U err;
    for (;;) {
        OSSemPend(g_foreign_sem, 1, &err);
    }
}

int scenario_foreign() {
    OSInit();
    spawn(foreign_task, 10);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* bigframe: one frame larger than the stack, partly used                    */
/* ------------------------------------------------------------------------ */

__attribute__((noinline)) int big_frame(int seed) {
    volatile char buf[100 * 1024];
    buf[sizeof buf - 1] = static_cast<char>(seed); // only the top is touched
    buf[sizeof buf / 2] = static_cast<char>(seed + 1);
    return buf[sizeof buf - 1] + buf[sizeof buf / 2];
}

void bigframe_task(void *) {
    out("READY\n");
    OSTimeDly(1);
    int r = big_frame(3);
    fail("a 100 KiB frame ran on (%d)", r);
}

int scenario_bigframe() {
    OSInit();
    spawn(bigframe_task, 12);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* idle: the idle hook's wait leaves the processor free                      */
/* ------------------------------------------------------------------------ */

// Processor time (ms) of the thread tid so far.
double thread_cpu_ms(int tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", tid);
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) {
        return -1.0;
    }
    char buf[1024] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char *p = std::strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state is 3, utime 14, stime 15.
    std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void idle_task(void *) {
    OSTimeDly(5);
    int idle_tid = hTaskThread[OS_TASK_IDLE_PRIO];
    double before = thread_cpu_ms(idle_tid);
    INT32U t0 = OSTimeGet();
    OSTimeDly(100); // two seconds with nothing to do but the tick
    double used = thread_cpu_ms(idle_tid) - before;
    CHECK(OSTimeGet() - t0 >= 100u, "ticks lost while idle");
    CHECK(used >= 0.0 && used < 200.0, "the waiting idle task used %.0f ms of processor in 2 s", used);
    pass();
}

int scenario_idle() {
    g_idle_waits = true;
    OSInit();
    spawn(idle_task, 10);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* allocator: tasks that share the allocator are not held inside it          */
/* ------------------------------------------------------------------------ */

// A producer of lower priority allocates blocks into a ring without a pause
// and without a kernel call, so the tick holds it anywhere in its loop; once
// a tick the consumer frees them (taking the producer's arena lock) and
// allocates for itself (the same arena under MALLOC_ARENA_MAX=1). Sizes are
// above the per-thread cache and below the mapping threshold: every call
// takes an arena lock.
constexpr unsigned kRing = 4096u;
void *volatile g_ring[kRing];
std::atomic<unsigned> g_ring_head{0}, g_ring_tail{0};

std::atomic<bool> g_forks_allowed{true}; // off before the end: no child left behind

// The calls besides allocation that take the arena locks, in turn: held
// inside one, the producer would stop the consumer's next allocation.
void use_allocator_locks(unsigned turn) {
    static FILE *sink = std::fopen("/dev/null", "w");
    switch (turn % 5u) {
    case 0:
        std::free(std::realloc(std::malloc(3000u), 5000u));
        break;
    case 1:
        (void)mallinfo2();
        break;
    case 2:
        (void)mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        break;
    case 3:
        (void)malloc_info(0, sink);
        break;
    default:
        if (turn % 64u == 4u && g_forks_allowed.load()) { // fork takes every arena lock
            pid_t c = fork();
            if (c == 0) {
                _exit(0);
            }
            CHECK(c > 0 && waitpid(c, nullptr, 0) == c, "fork in the producer");
        }
        break;
    }
}

void producer_task(void *) {
    unsigned i = 0;
    for (;;) {
        unsigned head = g_ring_head.load(std::memory_order_relaxed);
        if (head - g_ring_tail.load(std::memory_order_acquire) < kRing) {
            g_ring[head % kRing] = std::malloc(2000u + (i++ * 37u) % 6000u);
            g_ring_head.store(head + 1u, std::memory_order_release);
        } else {
            use_allocator_locks(i++);
        }
    }
}

// Every wrapped call in a task does its job and keeps its own errno.
void expect_allocator_calls() {
    void *p = nullptr;
    CHECK(posix_memalign(&p, 64, 3000) == 0 && (reinterpret_cast<uintptr_t>(p) & 63u) == 0u,
          "posix_memalign");
    std::free(p);
    CHECK(posix_memalign(&p, 3, 64) == EINVAL, "posix_memalign with a bad alignment");
    p = aligned_alloc(128, 4096);
    CHECK(p != nullptr && (reinterpret_cast<uintptr_t>(p) & 127u) == 0u, "aligned_alloc");
    std::free(p);
    p = memalign(256, 5000);
    CHECK(p != nullptr && (reinterpret_cast<uintptr_t>(p) & 255u) == 0u, "memalign");
    std::free(p);
    auto *z = static_cast<unsigned char *>(std::calloc(3000, 3));
    CHECK(z != nullptr && z[0] == 0u && z[8999] == 0u, "calloc");
    z = static_cast<unsigned char *>(reallocarray(z, 5000, 2));
    CHECK(z != nullptr && z[8999] == 0u, "reallocarray keeps the contents");
    std::free(z);
    for (void *v : {valloc(100), pvalloc(100)}) {
        CHECK(v != nullptr && (reinterpret_cast<uintptr_t>(v) % static_cast<uintptr_t>(getpagesize())) == 0u,
              "valloc, pvalloc");
        std::free(v);
    }
    errno = 0;
    volatile size_t huge = SIZE_MAX - 4096u; // beyond what any allocation may be
    CHECK(std::malloc(huge) == nullptr && errno == ENOMEM, "malloc of too much: errno %d", errno);
    errno = 0;
    CHECK(reallocarray(nullptr, huge, 4) == nullptr && errno == ENOMEM, "reallocarray overflow");
    (void)malloc_trim(0);
}

void consumer_task(void *) {
    expect_allocator_calls();
    spawn(producer_task, 20);
    out("READY\n");
    unsigned rounds_with_progress = 0, last_head = 0;
    for (int tick = 0; tick < 150; ++tick) {
        OSTimeDly(1);
        unsigned head = g_ring_head.load(std::memory_order_acquire);
        for (unsigned t = g_ring_tail.load(std::memory_order_relaxed); t != head; ++t) {
            std::free(g_ring[t % kRing]);
        }
        g_ring_tail.store(head, std::memory_order_release);
        std::free(std::malloc(2500u));
        rounds_with_progress += head != last_head ? 1u : 0u;
        last_head = head;
    }
    CHECK(rounds_with_progress > 100u, "the producer allocated in only %u of 150 ticks", rounds_with_progress);
    g_forks_allowed.store(false);
    OSTimeDly(3); // the producer collects a child it may be forking
    pass();
}

int scenario_allocator() {
    OSInit();
    spawn(consumer_task, 10);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* allocator_slow: a task is never held inside any allocator call            */
/* ------------------------------------------------------------------------ */

// With an allocator ahead of the library's that takes 200 us inside every
// call (port_slow_alloc.c, preloaded), a producer that calls each allocator
// function in turn without a pause is inside one nearly all the time, and
// the runner raises line 1 every 300 us: each interrupt that takes the
// processor from it must find it outside. The line's handler and the tick
// ask the allocator whether a thread is inside a call (only tasks allocate
// here, and while a handler runs every task is held).
using SlowHolder = int (*)(const char **);
SlowHolder g_slow_holder = nullptr;
std::atomic<long> g_slow_breaches{0}, g_slow_looks{0}, g_slow_calls{0};
std::atomic<const char *> g_slow_breach_call{nullptr};

void slow_look() {
    const char *call = nullptr;
    if (g_slow_holder(&call) != 0) {
        g_slow_breach_call.store(call);
        g_slow_breaches.fetch_add(1);
    }
    g_slow_looks.fetch_add(1);
}

// Each block goes through here before it is freed: the compiler may not
// drop an allocation that nothing uses together with its free.
void *volatile g_slow_block;
void *used(void *p) {
    g_slow_block = p;
    return g_slow_block;
}

// One allocator call of each kind in turn (and the frees they need).
// malloc_stats writes to stderr: pointed at /dev/null for the call (only
// this task writes there meanwhile).
void slow_call(unsigned turn, void *&kept) {
    static FILE *sink = std::fopen("/dev/null", "w");
    void *p = nullptr;
    switch (turn % 15u) {
    case 0:
        std::free(used(std::malloc(3000u)));
        break;
    case 1:
        std::free(used(std::calloc(30u, 100u)));
        break;
    case 2:
        kept = std::realloc(kept, 1000u + (turn * 37u) % 5000u);
        break;
    case 3:
        kept = reallocarray(kept, 10u, 100u + (turn * 13u) % 500u);
        break;
    case 4:
        std::free(used(memalign(64u, 2000u)));
        break;
    case 5:
        std::free(used(aligned_alloc(64u, 2048u)));
        break;
    case 6:
        if (posix_memalign(&p, 64u, 2000u) == 0) {
            std::free(used(p));
        }
        break;
    case 7:
        std::free(used(valloc(100u)));
        break;
    case 8:
        std::free(used(pvalloc(100u)));
        break;
    case 9:
        (void)malloc_trim(0);
        break;
    case 10:
        (void)mallinfo2();
        break;
    case 11:
        (void)mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        break;
    case 12:
        (void)malloc_info(0, sink);
        break;
    case 13: {
        FILE *keep = stderr;
        stderr = sink;
        malloc_stats();
        stderr = keep;
        break;
    }
    default:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        (void)mallinfo();
#pragma GCC diagnostic pop
        break;
    }
}

void slow_producer(void *) {
    void *kept = nullptr;
    for (unsigned turn = 0;; ++turn) {
        slow_call(turn, kept);
        g_slow_calls.fetch_add(1);
    }
}

void slow_control(void *) {
    PC_IntVectSet(1, slow_look);
    spawn(slow_producer, 20);
    OSTimeDly(100);
    const char *call = g_slow_breach_call.load();
    CHECK(g_slow_breaches.load() == 0, "a task was held inside the allocator's %s (%ld of %ld looks)",
          call != nullptr ? call : "?", g_slow_breaches.load(), g_slow_looks.load());
    CHECK(g_slow_looks.load() > 1000 && g_slow_calls.load() > 1000, "only %ld looks and %ld allocator calls",
          g_slow_looks.load(), g_slow_calls.load());
    pass();
}

int scenario_allocator_slow() {
    g_slow_holder = reinterpret_cast<SlowHolder>(dlsym(RTLD_DEFAULT, "orvalk_slow_alloc_holder"));
    CHECK(g_slow_holder != nullptr, "the slow allocator is not loaded (LD_PRELOAD)");
    OSInit();
    g_tick_look = slow_look;
    spawn(slow_control, 10);
    std::printf("IRQTID=%d\n", hInterruptThread);
    std::fflush(stdout);
    OSStart();
    return 0;
}

} // namespace

const Scenario kHostScenarios[] = {
    {"hostcalls", scenario_hostcalls},
    {"lines", scenario_lines},
    {"child", scenario_child},
    {"setuid", scenario_setuid},
    {"foreign", scenario_foreign},
    {"bigframe", scenario_bigframe},
    {"idle", scenario_idle},
    {"allocator", scenario_allocator},
    {"allocator_slow", scenario_allocator_slow},
    {nullptr, nullptr},
};
