/*
 * os_cpu_c.cpp - the Linux port: a simulated processor made of threads and
 * signals. This file holds the port's named entry points; the rest lives
 * in src/port/ by concern (port/port_internal.h lists the files):
 *   port_handover.cpp  who owns the processor and how it is handed over
 *   port_threads.cpp   thread records, stacks, library descriptors, clone()
 *   port_end.cpp       fatal faults, the watcher, exit, fork, credentials
 *
 * Threads. Every kernel task runs in a Linux thread of its own. A schedule
 * thread carries out every switch; an interrupt thread runs OSIntEnter, a
 * line's handler and OSIntExit for one interrupt at a time; the main thread
 * runs OSInit and OSStart and then only turns timer expiries and signals sent
 * to the process into interrupts.
 *
 * Signals. SIGCONT is the switch request: the schedule thread keeps it
 * blocked and takes it with a signal wait (rt_sigtimedwait), then runs
 * OSScheduleEventHandler itself. The eight line signals are handled in the interrupt thread; the
 * handler, run anywhere else (a signal sent to the process, raise() in a
 * task), passes the signal on to the interrupt thread. A task runs outside
 * its critical sections with the signal mask the main thread had at OSInit,
 * so that its children start as a plain program's do.
 *
 * One rule for failing system calls: a call without which the system cannot
 * go on ends it through die() with one line; the calls whose failure the port
 * ignores by design (signals to a thread that is already gone, affinity and
 * nice values, the semaphore set) say so where they are made.
 */
#include "os_cpu.h"
#include "os_port_contract.h"
#include "os_rec.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include "port/port_internal.h"

#ifndef ORVALK_TRACE_LEVELS
#define ORVALK_TRACE_LEVELS 0
#endif

/* ------------------------------------------------------------------------ */
/* Globals with C linkage                                                    */
/* ------------------------------------------------------------------------ */

extern "C" {
volatile BOOLEAN virtualInterruptFlag = 1u;
sigset_t interruptSignalSet;
INT32S hInterruptThread = 0;
INT32S criticalSection = 0;
INT16U taskLog[16];

INT32S hMainThread = 0;
INT32S hScheduleThread = 0;
INT32S hScheduleEvent = 0;
sigset_t scheduleSignalSet;
INT32S hTaskThread[OS_LOWEST_PRIO + 2u];
INT8S taskSuspended[OS_LOWEST_PRIO + 2u];

volatile BOOLEAN scheduleSignalFlag = 0u;
sigset_t oldScheduleSignalSet;

INT32S hInterruptEvent[8];
OS_ISR_FN interruptTable[8];
volatile INT32S eventType = 0;
volatile BOOLEAN interruptSignalFlag = 0u;
sigset_t oldInterruptSignalSet;
}

namespace os_cpu_impl {

std::atomic<int> g_switch_pending{0};
std::atomic<int> g_started{0};
std::atomic<int> g_stopping{0};
std::atomic<int> g_forked{0};
std::atomic<int> g_inited{0};
std::atomic<unsigned> g_pending_lines{0};
PortThread *g_cur = nullptr;
bool g_hold_by_signal = false;
int g_hold_signal = SIGURG;
int g_main_pid = 0;
sigset_t g_critical_set;
sigset_t g_quiet_set;
sigset_t g_task_mask;
cpu_set_t g_cpu0;
std::atomic<void (*)(void)> g_fatal_hook{nullptr};

namespace {

std::atomic<int> g_exit_once{0};
std::atomic<int> g_never{0};          // the futex word of threads that wait for ever
std::atomic<int> g_switch_waiters{0}; // interrupt passes waiting for a requested switch

} // namespace

/* ------------------------------------------------------------------------ */
/* Small system helpers                                                      */
/* ------------------------------------------------------------------------ */

int sys_gettid() { return static_cast<int>(syscall(SYS_gettid)); }
int sys_tkill(int tid, int sig) { return static_cast<int>(syscall(SYS_tkill, tid, sig)); }

namespace {
int *word(std::atomic<int> *a) { return reinterpret_cast<int *>(a); }

// The timeout of the futex system call in the kernel's own layout, two longs
// on both targets: the C library's struct timespec has a 64-bit tv_sec on
// i386 in a program built with _TIME_BITS=64, which this call would misread
// as no time at all.
struct KernelTimeout {
    long tv_sec;
    long tv_nsec;
};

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

/* ------------------------------------------------------------------------ */
/* Start-up steps                                                            */
/* ------------------------------------------------------------------------ */

namespace {

void install(int sig, void (*fn)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

// A debugger or tracer attached from the start sees every stop signal of a
// traced thread; the port then holds tasks through the hold signal's handler
// instead (their sleeps may then end early, as in any traced program).
// ORVALK_HOLD=signal asks for that way of holding without a debugger.
bool hold_by_signal() {
    const char *env = getenv("ORVALK_HOLD");
    if (env != nullptr && std::strcmp(env, "signal") == 0) {
        return true;
    }
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1u);
    close(fd);
    buf[n > 0 ? n : 0] = '\0';
    const char *p = strstr(buf, "TracerPid:");
    return p != nullptr && atoi(p + 10) != 0;
}

// The orderly end of the interrupt key, SIGHUP and SIGTERM, in the main
// thread: hold the system still while the exit handlers restore the
// terminal and flush, bounded, so that a thread that died holding the
// processor cannot hold the end up.
[[noreturn]] void end_on_request(int status) {
    if (service_lock_for(500)) {
        (void)acquire_cpu(500);
    }
    freeze_tasks();
    // Only now, with no task left to run, the end's line: nothing of the
    // application prints after it.
    say(1, "---Exiting OSPrioCur=%u-------------\n", OSPrioCur);
    start_end_watchdog(status);
    exit(status);
}

// The first end asked for writes its line and ends with status; any later
// one, or one while the system is ending already (a task in exit() owns the
// end: holding it now would stop the end itself), does nothing.
void end_once(int status) {
    if (g_exit_once.exchange(1) != 0 || g_stopping.load() != 0 || !claim_end()) {
        return;
    }
    end_on_request(status);
}

// SIGHUP and SIGTERM end the system as the interrupt key does, but with the
// status of a program they end, 128 + the signal's number (129, 143), as a
// shell reports it: a program a time-out or a closed terminal ended must not
// look like one that finished.
void end_request_handler(int sig) {
    if (sys_gettid() != hMainThread) {
        int saved_errno = errno;
        sys_tkill(hMainThread, sig);
        errno = saved_errno;
        return;
    }
    end_once(128 + sig);
}

// The main thread's loop once it has handed over: it keeps SIGCONT blocked
// and takes each one, which can only come from outside (kill -CONT to the
// process or its group, a shell's fg), for the schedule thread to stop the
// held tasks again. The handlers of signals sent to the process run
// meanwhile.
void watch_for_outside_continues() {
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    change_mask(SIG_BLOCK, &cont);
    while (OSRunning != 0u) {
        KernelTimeout ts{0, 10000000L};
        if (syscall(SYS_rt_sigtimedwait, &cont, nullptr, &ts, NSIG / 8) == SIGCONT &&
            g_stopping.load() == 0) {
            note_outside_continue();
        }
    }
}

// The signal plan: the switch request, the eight lines, the hold signal and
// the masks built from them.
void set_up_signals() {
    hScheduleEvent = SIGCONT;
    signal(hScheduleEvent, SIG_DFL); // taken by a signal wait in the schedule thread
    sigemptyset(&scheduleSignalSet);
    sigaddset(&scheduleSignalSet, hScheduleEvent);
    sigemptyset(&interruptSignalSet);
    sigaddset(&interruptSignalSet, hScheduleEvent);
    for (int i = 0; i < 8; ++i) {
        interruptTable[i] = OSDummyISR;
        hInterruptEvent[i] = i == 0   ? SIGUSR1
                             : i == 1 ? SIGUSR2
                                      : __libc_current_sigrtmin() + 10 + i;
        install(hInterruptEvent[i], OSInterruptEventHandler, SA_RESTART);
        sigaddset(&interruptSignalSet, hInterruptEvent[i]);
    }
    g_critical_set = interruptSignalSet;
    sigaddset(&g_critical_set, g_hold_signal);
    install(g_hold_signal, hold_handler, SA_RESTART);
    // The service threads keep the terminal's keys blocked, so that they are
    // handled in the main thread and in tasks only.
    g_quiet_set = g_critical_set;
    for (int sig : {SIGINT, SIGTSTP, SIGHUP, SIGTERM}) {
        sigaddset(&g_quiet_set, sig);
    }
    pthread_sigmask(SIG_BLOCK, nullptr, &g_task_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&g_critical_set, sig) == 1) {
            sigdelset(&g_task_mask, sig);
        }
    }
}

void start_service_threads() {
    hScheduleThread = start_thread(g_threads[kScheduleId]);
    hInterruptThread = start_thread(g_threads[kInterruptId]);
    if (hScheduleThread <= 0 || hInterruptThread <= 0) {
        die("cannot create", " the port's service threads");
    }
    CPU_ZERO(&g_cpu0);
    CPU_SET(0, &g_cpu0);
    g_threads[kScheduleId].pinned.store(
        sched_setaffinity(hScheduleThread, sizeof g_cpu0, &g_cpu0) == 0);
    if (!g_threads[kScheduleId].pinned.load()) {
        puts("ERROR: Could not set processor affinity");
    }
    g_threads[kInterruptId].pinned.store(
        sched_setaffinity(hInterruptThread, sizeof g_cpu0, &g_cpu0) == 0);
}

// Nice -10 where the privilege allows it; without, the port works the same,
// only slower.
void raise_service_threads() {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(hScheduleThread), -10) != 0) {
        DBGPRINT(16u, "Setting hScheduleThread priority failed\n");
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(hInterruptThread), -10) != 0) {
        DBGPRINT(16u, "Setting hInterruptThread priority failed\n");
    }
}

// A signal the program was started with ignored (nohup, a shell's
// background job) stays ignored, as in a plain program.
void install_unless_ignored(int sig, void (*fn)(int)) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
        return;
    }
    install(sig, fn, 0);
}

void install_end_handlers() {
    register_exit_handler();
    register_fork_handlers();
    install_unless_ignored(SIGINT, CtrlBreakHandler);
    install_unless_ignored(SIGTSTP, CtrlBreakHandler);
    // A closed terminal (SIGHUP) or a plain kill (SIGTERM) end the system as
    // the interrupt key does.
    install_unless_ignored(SIGHUP, end_request_handler);
    install_unless_ignored(SIGTERM, end_request_handler);
    keys_init();
}

// A kernel service from a thread that is not a task, a service thread or
// the main thread before OSStart would run beside the owner of the
// processor: end the system instead of corrupting the kernel.
void check_caller(const PortThread *self) {
    if (g_inited.load() == 0 && g_forked.load() == 0) {
        return; // before OSInit nothing runs beside the caller
    }
    if (self == nullptr || (g_started.load() != 0 && g_stopping.load() == 0)) {
        foreign_call();
    }
}

// The schedule thread's wait for a switch request, made as the system call
// itself: the C library's sigwaitinfo reports a tkill as SI_USER, so every
// request of a task would look like a SIGCONT from outside (and the held
// tasks be stopped again at every switch).
int take_request(const sigset_t *set, siginfo_t *si) {
    return static_cast<int>(syscall(SYS_rt_sigtimedwait, set, si, nullptr, NSIG / 8));
}

// One pass of the schedule thread: with the processor held, carry out the
// pending switch (or give the processor back if there is none).
void schedule_pass(unsigned tid) {
    if (g_switch_pending.load() == 0) {
        PortThread *h = home();
        if (h != nullptr) {
            release(h);
        }
        return;
    }
    // The pair OSTCBHighRdy/OSPrioHighRdy may come from two decisions: an
    // interrupt between the request and this pass re-runs OS_SchedNew
    // against the old OSPrioCur and may leave OSPrioHighRdy changed and
    // OSTCBHighRdy not. With the processor held, decide once more from the
    // ready list, so that both name the same, highest ready task.
    OS_SchedNew();
    OSTCBHighRdy = OSTCBPrioTbl[OSPrioHighRdy];
    OSTaskSwHook();
    OS_REC(OSRecSwitch(OSTCBCur, OSTCBHighRdy));
    EnterCriticalSection(&criticalSection);
    g_switch_pending.store(0);
    if (g_switch_waiters.load() != 0) {
        futex_wake(&g_switch_pending, INT_MAX); // an interrupt pass waits for this switch
    }
    INT16U oldPrio = OSPrioCur;
    INT16U nextPrio = OSPrioHighRdy;
    OSTCBCur = OSTCBHighRdy;
    OSPrioCur = OSPrioHighRdy;
    DBGPRINT(1u, "*** OSScheduleThread from %2u to %2u  PID=%u  TID=%u\n", oldPrio, nextPrio, tid,
             tid);
    PortThread *out = g_cur;
    PortThread *in = thread_of(OSTCBCur);
    if (in == nullptr) {
        die("switch", " to a task without a thread");
    }
    if (out != nullptr && out != in) {
        DBGPRINT(1u, "--- Sending signal SIGSTOP to PID=%u\n",
                 static_cast<unsigned>(out->tid.load()));
        taskSuspended[out->prio] = 1;
    }
    if (out != in) {
        taskSuspended[in->prio] = 0;
        OSLog(nextPrio);
        DBGPRINT(1u, "--- Sending signal SIGCONT to PID=%u\n",
                 static_cast<unsigned>(in->tid.load()));
    }
    g_cur = in;
    // An interrupt that waits for this switch is taken before the incoming
    // task's first instruction, as a processor takes an interrupt pending at
    // the end of a switch: the interrupt pass finds the processor free and
    // gives it to the task when it is done. Released now instead, the task
    // could ask for the next switch before the interrupt thread runs, and
    // under a stream of switches an interrupt waited for many of them.
    if (g_switch_waiters.load() == 0) {
        release(in);
    }
    LeaveCriticalSection(&criticalSection);
}

// A switch requested but not carried out yet: OSIntExit would decide it
// again against the old OSPrioCur and count it twice. The interrupt waits
// until the schedule thread's pass has run. pre: service lock held (given
// up while waiting). Counted, so that a switch wakes the futex word only
// when somebody waits on it (the count is raised before the word is read,
// the word cleared before the count is read), and so that the pass leaves
// the processor to this interrupt: a caller that has counted itself in goes
// on to take the processor and to give it back (interrupt_pass).
void wait_for_pending_switch() {
    g_switch_waiters.fetch_add(1);
    while (g_switch_pending.load() != 0 && g_stopping.load() == 0) {
        service_unlock();
        futex_wait_for(&g_switch_pending, 1, 20);
        service_lock();
    }
    g_switch_waiters.fetch_sub(1);
}

// Every pending line, the lowest number first, each between OSIntEnter and
// OSIntExit, up to the first whose OSIntExit asks for a switch: the lines
// left wait for the next pass, after the switch (the next OSIntExit would
// decide that switch again). pre: the processor is held.
void service_lines(unsigned tid) {
    unsigned bits;
    while ((bits = g_pending_lines.load()) != 0u && g_switch_pending.load() == 0) {
        unsigned line = static_cast<unsigned>(__builtin_ctz(bits));
        g_pending_lines.fetch_and(~(1u << line));
        if (line == 0u && !take_tick()) {
            continue; // no period of the clock behind it (port_tick.cpp)
        }
        EnterCriticalSection(&criticalSection);
        DBGPRINT(1u, "*** OSInterruptThread  PDI=%x  TID=%u\n", tid, tid);
        if (virtualInterruptFlag == 0u) {
            DBGPRINT(1u, "*** virtualInteruptFlag disabled when calling OSInterruptThread XXX %d\n",
                     virtualInterruptFlag);
        }
        DBGPRINT(1u, "--- OSIntEnter\n");
        OSIntEnter();
        OS_REC(OSRecIntEnter(static_cast<INT8U>(line)));
        DBGPRINT(1u, "--- OSTimeTick\n");
        if (line < 8u) {
            interruptTable[line]();
        } else {
            safe_perror("OSInterruptThread(): Unsupported interrupt\n");
        }
        DBGPRINT(1u, "--- OSIntExit\n");
        OS_REC(OSRecIntExit(static_cast<INT8U>(line)));
        OSIntExit();
        LeaveCriticalSection(&criticalSection);
    }
}

// Take the processor once (the running task is held, after its critical
// section if it is in one), service the pending lines, give it back unless a
// switch is now due.
void interrupt_pass(unsigned tid) {
    service_lock();
    wait_for_pending_switch();
    acquire_cpu();
    service_lines(tid);
    if (g_switch_pending.load() == 0) {
        PortThread *h = home();
        if (h != nullptr) {
            release(h);
        }
    }
    service_unlock();
}

} // namespace
} // namespace os_cpu_impl

using namespace os_cpu_impl;

/* ------------------------------------------------------------------------ */
/* Interrupt flag, lock, trace, log                                          */
/* ------------------------------------------------------------------------ */

extern "C" {

void DBGPRINT(INT32U debugLevel, const char *fmt, ...) {
    if ((debugLevel & static_cast<INT32U>(ORVALK_TRACE_LEVELS)) == 0u) {
        return;
    }
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) {
        size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1u;
        ssize_t w = write(2, buf, len);
        (void)w;
    }
}

// The critical section blocks the interrupt signals (port_mask.cpp says which
// and in which threads); a task also marks itself busy, so
// that no service thread stops it inside (see port_handover.cpp).
void OSDisableInterruptFlag(void) {
    PortThread *self = tl_self;
    if (self == nullptr || self->kind == Kind::Main) {
        check_caller(self);
    }
    // A task continued from outside while the owner is inside a critical
    // section finds the flag at 0: without this wait it would run kernel
    // code beside the owner, and its leave would set the flag back to 1
    // inside the owner's section.
    if (virtualInterruptFlag == 0u && self != nullptr && self->kind == Kind::Task &&
        g_active.load() != self->id) {
        self->busy.store(1);
        wait_until_owner(self);
    }
    if (virtualInterruptFlag == 1u) {
        if (self != nullptr && self->kind == Kind::Task) {
            self->busy.store(1);
            if (g_active.load() != self->id) {
                wait_until_owner(self);
            }
        }
        if (!in_service_thread()) {
            block_critical(self);
        }
        virtualInterruptFlag = 0u;
    }
    DBGPRINT(128u, ">>> OSDisableInterrupts   %2d\n", virtualInterruptFlag);
}

void OSEnableInterruptFlag(void) {
    PortThread *self = tl_self;
    if (virtualInterruptFlag == 0u) {
        virtualInterruptFlag = 1u;
        if (!in_service_thread()) {
            unblock_critical(self);
            if (self != nullptr && self->busy.load(std::memory_order_relaxed) != 0) {
                leave_busy(self);
            }
        }
    } else if (self != nullptr && self->kind == Kind::Task &&
               self->busy.load(std::memory_order_relaxed) != 0) {
        // Back from a switch: the processor came with the flag at 1; the
        // leave still gives back the mask of before the switch (port_mask.cpp).
        leave_after_switch(self);
    }
    DBGPRINT(128u, ">>> ODEnableInterruptFlag %2d\n", virtualInterruptFlag);
}

void InitializeCriticalSection(INT32S *sema) {
    *sema = semget(static_cast<key_t>(1), 1, IPC_CREAT | 0600);
    // SETVAL takes its value as the caller-defined union, not as a plain int.
    union semun {
        int val;
        struct semid_ds *buf;
        unsigned short *array;
    } arg{};
    arg.val = 1;
    semctl(*sema, 0, SETVAL, arg); // a set that cannot be had changes nothing: it guards nothing
}

// The described operation is kept but not performed: the service threads
// exclude each other through the port's own lock instead.
void EnterCriticalSection(INT32S *sema) {
    struct sembuf op {
        0, -1, 0
    };
    (void)sema;
    (void)op;
}

void LeaveCriticalSection(INT32S *sema) {
    struct sembuf op {
        0, 1, 0
    };
    (void)sema;
    (void)op;
}

void OSLog(INT16U prio) {
    for (int i = 15; i > 0; --i) {
        taskLog[i] = taskLog[i - 1];
    }
    taskLog[0] = prio;
}

INT16U OSPortVersion(void) { return 320u; }

void OSPortSetFatalHook(void (*fn)(void)) { g_fatal_hook.store(fn); }

INT32U OSPortThreadStackSize(void) { return static_cast<INT32U>(kStackSize); }

INT32U OSPortThreadStackPeak(INT32S tid) {
    PortThread *t = find_thread(tid);
    if (t == nullptr || t->stack_lo == nullptr) {
        return 0u;
    }
    size_t i = 0;
    while (i < kStackSize && t->stack_lo[i] == kStackPaint) {
        ++i;
    }
    return static_cast<INT32U>(kStackSize - i);
}

// Like a processor's halt instruction: the idle task gives the processor up
// and sleeps until a pass of a service thread gives it back, that is once an
// interrupt has been serviced (or after the tasks it readied have run). The
// service thread then finds the processor free: it stops nobody, so an
// interrupt is taken at once. Inside a critical section while it gives the
// processor up, as OSCtxSw is, so that no stop falls in between. Outside the
// idle hook of a running system it returns at once.
void OSPortIdleWait(void) {
    PortThread *self = tl_self;
    if (g_started.load() == 0 || self == nullptr || self->kind != Kind::Task ||
        virtualInterruptFlag == 0u) {
        return;
    }
    OSDisableInterruptFlag();
    virtualInterruptFlag = 1u; // the processor is left with interrupts enabled
    park(self);
    virtualInterruptFlag = 0u;
    OSEnableInterruptFlag();
}

// A line signal sent straight to the interrupt thread, which takes it as a
// raised line whoever sent it.
int OSPortRaiseLine(INT8U line) {
    if (line > 7u) {
        errno = EINVAL;
        return -1;
    }
    if (hInterruptThread <= 0) {
        errno = ESRCH;
        return -1;
    }
    return sys_tkill(hInterruptThread, hInterruptEvent[line]);
}

/* ------------------------------------------------------------------------ */
/* Start-up, task threads, shutdown                                          */
/* ------------------------------------------------------------------------ */

void OSInitHookBegin(void) {
    int self = sys_gettid();
    g_main_pid = static_cast<int>(syscall(SYS_getpid));
    hMainThread = self;
    g_hold_by_signal = hold_by_signal();
    init_records(self);
    g_active.store(kMainId); // until OSStart the main thread owns the processor
    DBGPRINT(16u, "*** OSInitHookBegin  PID=%u  TID=%u\n", static_cast<unsigned>(self),
             static_cast<unsigned>(self));
    install_fatal_handlers();
    look_up_replaced();
    set_up_signals();
    InitializeCriticalSection(&criticalSection);
    start_watcher();
    create_helpers();
    start_service_threads();
    interruptTable[0] = OSTimeTick;
    install_end_handlers();
    DBGPRINT(16u, "--- PID schedule thread = %u  interrupt thread = %u\n",
             static_cast<unsigned>(hScheduleThread), static_cast<unsigned>(hInterruptThread));
    raise_service_threads();
    g_inited.store(1);
    sched_yield();
}

OS_STK *OSTaskStkInit(OS_TASK_FN task, void *pdata, OS_STK *ptos, INT16U opt) {
    (void)opt;
    DBGPRINT(16u, "*** OSTaskStkInit\n");
    OS_STK *p = OS_StkFrameInit(task, pdata, ptos);
    DBGPRINT(16u, "*** OSTaskStkInit end\n");
    return p;
}

void OSTCBInitHook(OS_TCB *pTcb) {
    DBGPRINT(4u, "*** OSTaskCreateHook %u\n", pTcb->OSTCBPrio);
    if (pTcb < &OSTCBTbl[0] || pTcb >= &OSTCBTbl[kTaskSlots]) {
        die("control block", " outside the kernel's table");
    }
    PortThread &t = g_threads[pTcb - &OSTCBTbl[0]];
    // The control block was freed by a deletion and is now reused: the
    // deleted task's thread, held for ever, is ended and its stack and library
    // descriptor serve the new task.
    end_thread(t);
    t.fn = OS_StkFrameTask(pTcb->OSTCBStkPtr);
    t.arg = OS_StkFrameArg(pTcb->OSTCBStkPtr);
    t.prio = pTcb->OSTCBPrio;
    t.run.store(0);
    int tid = start_thread(t);
    if (tid <= 0) {
        die("cannot create", " the thread of a new task");
    }
    t.pinned.store(sched_setaffinity(tid, sizeof g_cpu0, &g_cpu0) ==
                   0); // unpinned works, only slower
    hTaskThread[t.prio] = tid;
    taskSuspended[t.prio] = 1;
    DBGPRINT(4u, "--- PID new Task = %u\n", static_cast<unsigned>(tid));
}

void OSStartHighRdy(void) {
    OSTimeTickInit();
    OSRunning = static_cast<BOOLEAN>(OSRunning + 1u);
    DBGPRINT(2u, "*** OSStartHighRdy   from %2u to %2u\n", OSPrioCur, OSPrioHighRdy);
    DBGPRINT(2u, "--- Sending signal hScheduleEvent to PID=%u\n",
             static_cast<unsigned>(hScheduleThread));
    // The main thread hands the processor to the tasks for good. It is held
    // off like a task in a critical section while it does so; afterwards it
    // only passes signals sent to the process on as interrupts.
    pthread_sigmask(SIG_BLOCK, &g_critical_set, nullptr);
    g_started.store(1);
    g_switch_pending.store(1);
    give_up_cpu();
    sys_tkill(hScheduleThread, hScheduleEvent);
    // The timer's signal reaches this thread whatever mask the program was
    // started with (a launcher may have blocked SIGALRM before its exec).
    sigset_t idle_mask = g_task_mask;
    sigdelset(&idle_mask, SIGALRM);
    pthread_sigmask(SIG_SETMASK, &idle_mask, nullptr);
    g_threads[kMainId].masked = false;
    watch_for_outside_continues();
}

// In the main thread: SIGINT prints the line and exits once, SIGTSTP prints
// the line. The terminal sends its keys to every thread of the system (each
// is a process of the foreground group): a task passes the interrupt key on
// to the main thread and ignores the stop key.
void CtrlBreakHandler(int ctrl) {
    if (ctrl != SIGTSTP && ctrl != SIGINT) {
        return;
    }
    int saved_errno = errno;
    if (sys_gettid() != hMainThread) {
        if (ctrl == SIGINT && hMainThread > 0) {
            sys_tkill(hMainThread, SIGINT);
        }
        errno = saved_errno;
        return;
    }
    if (ctrl == SIGINT) {
        end_once(0);
        return;
    }
    say(1, "---Exiting OSPrioCur=%u-------------\n", OSPrioCur);
    errno = saved_errno;
}

void OSStopThreads(void) {
    (void)end_at_exit();
    DBGPRINT(1u, "--- Sending signal SIGKILL to PID=%u\n", static_cast<unsigned>(hMainThread));
}

/* ------------------------------------------------------------------------ */
/* Context switching                                                         */
/* ------------------------------------------------------------------------ */

// The requesting task gives up the processor and blocks until the schedule
// thread continues it: it executes no further kernel code before that.
// Called inside the critical section of OS_Sched (the task stays busy).
void OSCtxSw(void) {
    DBGPRINT(2u, "*** OSCtxSw          from %2u to %2u\n", OSPrioCur, OSPrioHighRdy);
    PortThread *self = tl_self;
    if (g_started.load() == 0 || self == nullptr || self->kind != Kind::Task ||
        g_active.load() != self->id) {
        sys_tkill(hScheduleThread, hScheduleEvent);
        return;
    }
    g_switch_pending.store(1);
    // The processor leaves this task with interrupts enabled and comes back
    // to it so: OS_Sched's leave then finds the flag at 1.
    virtualInterruptFlag = 1u;
    park_begin(self);
    sys_tkill(hScheduleThread, hScheduleEvent);
    park_wait(self);
    follow_task_name(self);
}

// From OSIntExit in the interrupt thread: the held task stays held, the
// schedule thread's pass decides who runs next.
void OSIntCtxSw(void) {
    DBGPRINT(2u, "*** OSCIntCtxSw      from %2u to %2u\n", OSPrioCur, OSPrioHighRdy);
    if (g_started.load() != 0) {
        g_switch_pending.store(1);
    }
    sys_tkill(hScheduleThread, hScheduleEvent);
}

// A misuse the kernel cannot refuse with a code ends the system as the
// port's own faults do: one line naming it and the thread, the fatal hook,
// the process ended as by SIGABRT.
void OSFatalMisuse(const char *what) { die(what, ""); }

// Run by the schedule thread itself once its signal wait has taken a SIGCONT.
void OSScheduleEventHandler(int val) {
    (void)val;
    DBGPRINT(1u, "--- OSScheduleEventHandler ---\n");
    scheduleSignalFlag = 1u;
}

void OSScheduleThread(int param) {
    (void)param;
    PortThread *me = tl_self;
    unsigned tid = static_cast<unsigned>(me->tid.load());
    pthread_sigmask(SIG_SETMASK, &g_quiet_set, &oldScheduleSignalSet);
    DBGPRINT(1u, "*** OSScheduleThread First Call %u  %u  PID=%u  TID=%u\n", 0u, 0u, tid, tid);
    // A stop signal sent to this thread's process (Ctrl-Z reaches every port
    // thread) discards its pending SIGCONT, and with it a switch request:
    // SIGTSTP, blocked here, is waited for too, and then a request still
    // marked is served as if its SIGCONT had come.
    sigset_t wait_set = scheduleSignalSet;
    sigaddset(&wait_set, SIGTSTP);
    for (;;) {
        DBGPRINT(1u, "--- OSScheduleThread: Going to pause ---\n");
        while (scheduleSignalFlag == 0u) {
            siginfo_t si;
            int sig = take_request(&wait_set, &si);
            if (sig == hScheduleEvent) {
                if (si.si_code != SI_TKILL || take_outside_continue()) {
                    restop_held_tasks(); // a SIGCONT from outside reached every task too
                }
                OSScheduleEventHandler(hScheduleEvent);
            } else if (sig == SIGTSTP && g_switch_pending.load() != 0) {
                OSScheduleEventHandler(hScheduleEvent);
            }
        }
        scheduleSignalFlag = 0u;
        DBGPRINT(1u, "--- OSScheduleThread: Resume from pause ---\n");
        if (g_switch_pending.load() == 0 || g_stopping.load() != 0) {
            continue; // several requests served by one pass
        }
        service_lock();
        acquire_cpu();
        schedule_pass(tid);
        service_unlock();
    }
}

/* ------------------------------------------------------------------------ */
/* Interrupts and the tick                                                   */
/* ------------------------------------------------------------------------ */

void OSTimeTickInit(void) {
    DBGPRINT(8u, "*** OSTimeTickInit\n");
    signal(SIGALRM, OSTimeTickCallback);
    struct itimerval it {};
    it.it_interval.tv_sec = 0;
    it.it_interval.tv_usec = 20000;
    it.it_value.tv_sec = 0;
    it.it_value.tv_usec = 20000;
    tick_clock_start();
    int rc = setitimer(ITIMER_REAL, &it, nullptr);
    if (rc != 0) {
        printf("Orvalk ERROR: Timer could not be installed 1  %d\n", rc);
        exit(-1);
    }
}

void OSTimeTickCallback(int para) {
    (void)para;
    DBGPRINT(8u, "*** OSTimeTickCallback\n");
    DBGPRINT(8u, "--- Sending signal hInterruptEvent[0] to PID=%u\n",
             static_cast<unsigned>(hInterruptThread));
    int saved_errno = errno;
    tick_alarm();
    if (sys_tkill(hInterruptThread, hInterruptEvent[0]) != 0 && errno == EPERM &&
        g_stopping.load() == 0) {
        die("the tick cannot reach the interrupt thread",
            " (the credentials of the threads differ)");
    }
    errno = saved_errno;
}

// Besides the line received last, each line keeps a pending bit of its own,
// as an interrupt controller does: a line raised while another one waits is
// not lost (several raises of one line before its service still count once;
// line 0 is serviced once per period of the clock instead, port_tick.cpp).
// Run in any other thread (a signal to the process, raise() in a task), the
// handler passes the signal on to the interrupt thread.
void OSInterruptEventHandler(int val) {
    if (!in_interrupt_thread()) {
        int saved_errno = errno;
        if (hInterruptThread > 0) {
            sys_tkill(hInterruptThread, val);
        }
        errno = saved_errno;
        return;
    }
    eventType = val;
    DBGPRINT(1u, "--- OSInterruptEventHandler ---\n");
    unsigned bit = 1u << 8; // a signal that is no line
    for (unsigned i = 0; i < 8u; ++i) {
        if (hInterruptEvent[i] == val) {
            bit = 1u << i;
            break;
        }
    }
    g_pending_lines.fetch_or(bit);
    interruptSignalFlag = 1u;
}

void OSInterruptThread(int param) {
    (void)param;
    PortThread *me = tl_self;
    unsigned tid = static_cast<unsigned>(me->tid.load());
    sigset_t open = g_quiet_set;
    for (int i = 0; i < 8; ++i) {
        sigdelset(&open, hInterruptEvent[i]);
    }
    sigdelset(&open, hScheduleEvent);
    pthread_sigmask(SIG_SETMASK, &open, nullptr);
    DBGPRINT(1u, "*** OSInterruptThread First Call  PID=%u  TID=%u\n", tid, tid);
    for (;;) {
        DBGPRINT(1u, "--- OSInterruptThread: Going to pause ---\n");
        pthread_sigmask(SIG_BLOCK, &interruptSignalSet, &oldInterruptSignalSet);
        while (interruptSignalFlag == 0u) {
            sigsuspend(&oldInterruptSignalSet);
        }
        pthread_sigmask(SIG_UNBLOCK, &interruptSignalSet, nullptr);
        interruptSignalFlag = 0u;
        DBGPRINT(1u, "--- OSInterruptThread: Resume from pause ---\n");
        if (g_stopping.load() != 0 || !lines_pending()) {
            continue; // served by the pass that was under way
        }
        while (lines_pending() && g_stopping.load() == 0) {
            interrupt_pass(tid);
        }
    }
}

void OSDummyISR(void) { safe_perror("Got unsupported interrupt"); }

void PC_IntVectSet(INT8U irq, OS_ISR_FN isr) {
    if (irq >= 1u && irq <= 7u) {
        interruptTable[irq] = isr;
    }
}

void *PC_IntVectGet(INT8U irq) {
    if (irq > 7u) {
        return nullptr;
    }
    void *p = nullptr;
    OS_ISR_FN f = interruptTable[irq];
    std::memcpy(&p, &f, sizeof p);
    return p;
}

} // extern "C"
