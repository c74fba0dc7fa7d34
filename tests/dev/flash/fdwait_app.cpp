// fdwait_app CASE - a task's wait for a host descriptor on the Linux port,
// one case per run, each ending in one line "PASS <case>" (status 0) or
// "FAIL <case>: why" (status 1).
//
//   reader   a task waits on a silent pipe while a lower task counts; a host
//            thread writes after 200 ms: the counter, the statistics and the
//            idle task went on meanwhile, the data is there, and the
//            recorder shows the line's interrupt readying the reader
//   many     five tasks on three descriptors (two of them on one socket),
//            written to one after the other: each wakes when its own
//            descriptor is written, in that order, and no sooner
//   timeout  waits on a silent pipe time out after their ticks, more of
//            them than there are slots, and then one sees data
//   errors   a closed descriptor, a pipe whose reader has gone, a refused
//            connection, the end of a stream, bad arguments, a full table
//            and a second FdWaitInit
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fdwait.h"
#include "orvalk.h"
#include "os_cpu.h"
#include "os_rec.h"

namespace {

constexpr INT8U kLine = 3;
const char *g_case = "?";

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    char buf[400];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) {
        ssize_t w = write(1, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
        (void)w;
    }
}

#define CHECK(cond, ...)              \
    do {                              \
        if (!(cond)) {                \
            say("FAIL %s: ", g_case); \
            say(__VA_ARGS__);         \
            say("\n");                \
            std::exit(1);             \
        }                             \
    } while (0)

[[noreturn]] void pass() {
    say("PASS %s\n", g_case);
    std::exit(0);
}

OS_STK g_stk[64][2048];

void spawn(OS_TASK_FN fn, INT8U prio, void *arg = nullptr) {
    INT8U err = OSTaskCreateExt(fn, arg, &g_stk[prio][2047], prio, prio, &g_stk[prio][0], 2048, nullptr,
                                OS_TASK_OPT_NONE);
    CHECK(err == OS_ERR_NONE, "creating task %u: %u", prio, err);
}

void pipe_or_fail(int p[2]) { CHECK(pipe2(p, O_CLOEXEC) == 0, "pipe: %s", std::strerror(errno)); }

// A host thread standing in for the world outside: started from main with
// every signal blocked, it never calls a kernel service.
void host_thread(void *(*fn)(void *), void *arg) {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t t;
    CHECK(pthread_create(&t, nullptr, fn, arg) == 0, "pthread_create");
    pthread_detach(t);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- reader ---------------------------------------------------------------

int g_pipe[2];
std::atomic<long> g_count{0};

void *write_later(void *) {
    sleep_ms(200);
    ssize_t w = write(g_pipe[1], "hello", 5);
    (void)w;
    return nullptr;
}

void counter_task(void *) {
    for (;;) {
        g_count.fetch_add(1);
        OSTimeDly(1);
    }
}

// The recorder's records hold the interrupt on kLine that readied prio.
bool recorded_wake_by_line(INT8U prio) {
    bool in_line = false;
    for (INT32U i = 0; i < OSRecCount(); ++i) {
        OS_REC r{};
        if (OSRecGet(i, &r) == 0u) {
            continue;
        }
        if (r.kind == OS_REC_INT_ENTER || r.kind == OS_REC_INT_EXIT) {
            in_line = r.kind == OS_REC_INT_ENTER && r.line == kLine;
        } else if (r.kind == OS_REC_READY && in_line && r.prio == prio && r.prio2 == OS_REC_BY_ISR) {
            return true;
        }
    }
    return false;
}

void reader_task(void *) {
    OSStatInit();
    spawn(counter_task, 20);
    OSTimeDly(2);
    long count0 = g_count.load();
    INT32U idle0 = OSIdleCtr;
    INT32U t0 = OSTimeGet();
    host_thread(write_later, nullptr);
    INT8U ready = 0;
    INT8U err = FdWait(g_pipe[0], FDWAIT_READ, 0, &ready);
    INT32U waited = OSTimeGet() - t0;
    long counted = g_count.load() - count0;
    CHECK(err == OS_ERR_NONE && ready == FDWAIT_READ, "FdWait gave %u, ready %u", err, ready);
    CHECK(waited >= 7, "woke after %lu ticks, before the write", static_cast<unsigned long>(waited));
    CHECK(counted >= static_cast<long>(waited) - 2, "the lower task counted %ld in the %lu ticks the reader waited", counted,
          static_cast<unsigned long>(waited));
    CHECK(OSIdleCtr != idle0, "the idle task did not run while the reader waited");
    char buf[8] = {};
    CHECK(read(g_pipe[0], buf, sizeof buf) == 5 && std::memcmp(buf, "hello", 5) == 0, "read: '%s'", buf);
    CHECK(recorded_wake_by_line(10), "no record of line %u's handler readying the reader", kLine);
    say("waited %lu ticks, the lower task counted %ld\n", static_cast<unsigned long>(waited), counted);
    pass();
}

void setup_reader() {
    pipe_or_fail(g_pipe);
    CHECK(OSRecStart("/dev/null", 4096) == OS_REC_ERR_NONE, "OSRecStart");
    spawn(reader_task, 10);
}

// ---- many -----------------------------------------------------------------

int g_a[2];
int g_b[2];
int g_sock[2];
struct Waiter {
    int fd;
    int id;
};
Waiter g_waiters[5];
std::atomic<int> g_written{0}; // how many writes the host thread has made
char g_order[8];
std::atomic<int> g_woke{0};

void *write_in_turn(void *) {
    const int fds[3] = {g_sock[1], g_b[1], g_a[1]};
    for (int fd : fds) {
        sleep_ms(60);
        g_written.fetch_add(1);
        ssize_t w = write(fd, "x", 1);
        (void)w;
    }
    return nullptr;
}

void waiter_task(void *arg) {
    auto *w = static_cast<Waiter *>(arg);
    INT8U ready = 0;
    INT8U err = FdWait(w->fd, FDWAIT_READ, 200, &ready);
    CHECK(err == OS_ERR_NONE && ready == FDWAIT_READ, "waiter %d: %u, ready %u", w->id, err, ready);
    int at = g_written.load();
    g_order[g_woke.fetch_add(1)] = static_cast<char>('0' + w->id);
    // The socket's two waiters wake at the first write, pipe b's at the
    // second, pipe a's at the third.
    int want = w->fd == g_sock[0] ? 1 : w->fd == g_b[0] ? 2
                                                        : 3;
    CHECK(at == want, "waiter %d woke with %d writes made, not %d", w->id, at, want);
    for (;;) {
        OSTimeDly(1000);
    }
}

void judge_many(void *) {
    OSTimeDly(25);
    CHECK(g_woke.load() == 5, "%d of 5 waiters woke", g_woke.load());
    g_order[5] = '\0';
    // Same descriptor: the higher one first, both before the next write.
    CHECK(std::strcmp(g_order, "34120") == 0, "woke in the order %s", g_order);
    pass();
}

void setup_many() {
    pipe_or_fail(g_a);
    pipe_or_fail(g_b);
    CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, g_sock) == 0, "socketpair");
    g_waiters[0] = {g_a[0], 0};
    g_waiters[1] = {g_b[0], 1};
    g_waiters[2] = {g_b[0], 2};
    g_waiters[3] = {g_sock[0], 3};
    g_waiters[4] = {g_sock[0], 4};
    // Priorities: 3 before 4 on the socket, 1 before 2 on pipe b.
    spawn(waiter_task, 14, &g_waiters[0]);
    spawn(waiter_task, 12, &g_waiters[1]);
    spawn(waiter_task, 13, &g_waiters[2]);
    spawn(waiter_task, 10, &g_waiters[3]);
    spawn(waiter_task, 11, &g_waiters[4]);
    spawn(judge_many, 30);
    host_thread(write_in_turn, nullptr);
}

// ---- timeout --------------------------------------------------------------

void *write_once_later(void *) {
    sleep_ms(300);
    ssize_t w = write(g_pipe[1], "y", 1);
    (void)w;
    return nullptr;
}

void timeout_task(void *) {
    // More timed-out waits than there are slots: each must give its slot
    // back, or the table fills.
    for (unsigned round = 0; round < FDWAIT_MAX + 4u; ++round) {
        INT16U ticks = round < 3u ? 5u : 1u;
        INT32U t0 = OSTimeGet();
        INT8U err = FdWait(g_pipe[0], FDWAIT_READ, ticks, nullptr);
        INT32U took = OSTimeGet() - t0;
        CHECK(err == OS_ERR_TIMEOUT, "round %u: %u, not a timeout", round, err);
        CHECK(took >= ticks && took <= ticks + 1u, "round %u: timed out after %lu ticks, not %u", round,
              static_cast<unsigned long>(took), ticks);
    }
    host_thread(write_once_later, nullptr);
    INT8U err = FdWait(g_pipe[0], FDWAIT_READ, 100, nullptr);
    CHECK(err == OS_ERR_NONE, "after the timeouts, data: %u", err);
    pass();
}

void setup_timeout() {
    pipe_or_fail(g_pipe);
    spawn(timeout_task, 10);
}

// ---- errors ---------------------------------------------------------------

void expect_host_error(const char *what, int fd, INT8U events, int want_errno) {
    errno = 0;
    INT8U err = FdWait(fd, events, 50, nullptr);
    int e = errno;
    CHECK(err == FDWAIT_ERR_HOST && e == want_errno, "%s: %u with errno %d (%s), not %u with %d (%s)", what, err,
          e, std::strerror(e), FDWAIT_ERR_HOST, want_errno, std::strerror(want_errno));
}

int refused_connection() {
    // A port that was listening and is closed again: nobody takes it.
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    CHECK(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) == 0,
          "bind");
    close(l);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int rc = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    CHECK(rc < 0 && (errno == EINPROGRESS || errno == ECONNREFUSED), "connect: %s", std::strerror(errno));
    return s;
}

void full_task(void *arg) {
    auto fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    (void)FdWait(fd, FDWAIT_READ, 30, nullptr);
    for (;;) {
        OSTimeDly(1000);
    }
}

void errors_task(void *) {
    int closed[2];
    pipe_or_fail(closed);
    close(closed[0]);
    close(closed[1]);
    expect_host_error("a closed descriptor", closed[0], FDWAIT_READ, EBADF);
    expect_host_error("a negative descriptor", -1, FDWAIT_READ, EBADF);
    int gone[2];
    pipe_or_fail(gone);
    close(gone[0]);
    expect_host_error("writing where the reader has gone", gone[1], FDWAIT_WRITE, EPIPE);
    expect_host_error("a refused connection", refused_connection(), FDWAIT_WRITE, ECONNREFUSED);

    int eof[2];
    pipe_or_fail(eof);
    close(eof[1]);
    INT8U ready = 0;
    INT8U err = FdWait(eof[0], FDWAIT_READ, 50, &ready);
    CHECK(err == OS_ERR_NONE && ready == FDWAIT_READ, "the end of a stream: %u, ready %u", err, ready);

    CHECK(FdWait(eof[0], 0, 5, nullptr) == OS_ERR_INVALID_OPT, "no events");
    CHECK(FdWait(eof[0], 0x04, 5, nullptr) == OS_ERR_INVALID_OPT, "an unknown event");
    OSSchedLock();
    err = FdWait(eof[0], FDWAIT_READ, 5, nullptr);
    OSSchedUnlock();
    CHECK(err == OS_ERR_PEND_LOCKED, "with the scheduler locked: %u", err);
    CHECK(FdWaitInit(kLine + 1) == FDWAIT_ERR_STATE, "a second FdWaitInit after OSStart");

    // Every slot taken by waits on a silent pipe: one more is turned away,
    // and once they have timed out there is room again.
    int silent[2];
    pipe_or_fail(silent);
    for (INT8U i = 0; i < FDWAIT_MAX; ++i) {
        spawn(full_task, static_cast<INT8U>(20 + i), reinterpret_cast<void *>(static_cast<intptr_t>(silent[0])));
    }
    OSTimeDly(2);
    CHECK(FdWait(silent[0], FDWAIT_READ, 5, nullptr) == FDWAIT_ERR_FULL, "a wait beyond FDWAIT_MAX");
    OSTimeDly(40);
    CHECK(FdWait(silent[0], FDWAIT_READ, 2, nullptr) == OS_ERR_TIMEOUT, "a wait once the slots are free");
    pass();
}

void setup_errors() { spawn(errors_task, 10); }

struct Case {
    const char *name;
    void (*setup)();
};
const Case kCases[] = {
    {"reader", setup_reader}, {"many", setup_many}, {"timeout", setup_timeout}, {"errors", setup_errors}};

} // namespace

int main(int argc, char **argv) {
    const Case *c = nullptr;
    for (const Case &k : kCases) {
        if (argc == 2 && std::strcmp(argv[1], k.name) == 0) {
            c = &k;
        }
    }
    if (c == nullptr) {
        say("usage: fdwait_app reader|many|timeout|errors\n");
        return 2;
    }
    g_case = c->name;
    CHECK(FdWaitInit(kLine) == FDWAIT_ERR_STATE, "FdWaitInit before OSInit");
    OSInit();
    PC_IntVectSet(kLine + 1, [] {});
    CHECK(FdWaitInit(kLine + 1) == FDWAIT_ERR_LINE, "a line with a handler");
    CHECK(FdWaitInit(0) == FDWAIT_ERR_LINE, "line 0, the tick's");
    CHECK(FdWaitInit(8) == FDWAIT_ERR_LINE, "line 8");
    INT8U err = FdWaitInit(kLine);
    CHECK(err == OS_ERR_NONE, "FdWaitInit: %u (%s)", err, std::strerror(errno));
    CHECK(FdWaitInit(kLine) == FDWAIT_ERR_STATE, "FdWaitInit twice");
    c->setup();
    OSStart();
    return 1;
}
