/*
 * port_sys.cpp - the port's small system helpers: thread ids and signals by
 * the system calls themselves, futex waits, the monotonic clock and output
 * that is safe in a signal handler.
 */
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "port_internal.h"

namespace os_cpu_impl {

namespace {
std::atomic<int> g_never{0}; // the futex word of threads that wait for ever
} // namespace

int sys_gettid() { return static_cast<int>(syscall(SYS_gettid)); }
int sys_tkill(int tid, int sig) { return static_cast<int>(syscall(SYS_tkill, tid, sig)); }

namespace {
int *word(std::atomic<int> *a) { return reinterpret_cast<int *>(a); }

bool futex_wait_op(std::atomic<int> *a, int op, int expected, long ms) {
    KernelTimeout ts{ms / 1000, (ms % 1000) * 1000000L};
    return syscall(SYS_futex, word(a), op, expected, &ts, nullptr, 0) == 0;
}
} // namespace

void futex_wait(std::atomic<int> *a, int expected) {
    syscall(SYS_futex, word(a), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
bool futex_wait_for(std::atomic<int> *a, int expected, long ms) {
    return futex_wait_op(a, FUTEX_WAIT_PRIVATE, expected, ms);
}
bool futex_wait_shared_for(std::atomic<int> *a, int expected, long ms) {
    return futex_wait_op(a, FUTEX_WAIT, expected, ms);
}
void futex_wake(std::atomic<int> *a, int n) {
    syscall(SYS_futex, word(a), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}
[[noreturn]] void park_forever() {
    for (;;) {
        futex_wait(&g_never, 0);
    }
}

double monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Async-signal-safe output: format into a local buffer, one write. A closed
// pipe makes the write fail with EPIPE; the SIGPIPE it raises is discarded,
// so that the port's own lines never end the program.
void say(int fd, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n <= 0) {
        return;
    }
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1u;
    int saved_errno = errno;
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    if (write(fd, buf, len) < 0 && errno == EPIPE && sigismember(&old, SIGPIPE) == 0) {
        struct timespec zero {
            0, 0
        };
        syscall(SYS_rt_sigtimedwait, &pipe_set, nullptr, &zero, NSIG / 8); // not the task wrapper
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved_errno;
}

// perror without stdio: the interrupt thread must not take the stderr lock,
// which a held task may own.
void safe_perror(const char *what) {
    int e = errno;
    const char *desc = strerrordesc_np(e);
    if (desc != nullptr) {
        say(2, "%s: %s\n", what, desc);
    } else {
        say(2, "%s: Unknown error %d\n", what, e);
    }
}

bool in_interrupt_thread() { return tl_self == &g_threads[kInterruptId]; }

// The service threads keep the critical set blocked for good (the schedule
// thread takes SIGCONT with a signal wait: an unblocked SIGCONT would be lost),
// so a critical section there leaves their masks as they are.
bool in_service_thread() {
    return tl_self == &g_threads[kInterruptId] || tl_self == &g_threads[kScheduleId];
}

} // namespace os_cpu_impl
