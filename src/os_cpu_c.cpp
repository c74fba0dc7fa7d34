/*
 * os_cpu_c.cpp - the Linux port: a simulated processor made of threads and
 * signals.
 *
 * Principle of operation
 * ----------------------
 * Threads. Every kernel task runs in a Linux thread of its own, made with
 * clone() as a thread group of its own (CLONE_VM, CLONE_FS, CLONE_FILES,
 * CLONE_SIGHAND, no CLONE_THREAD). A schedule thread carries out every
 * switch; an interrupt thread runs OSIntEnter, a line's handler and
 * OSIntExit for one interrupt at a time; the main thread runs OSInit and
 * OSStart and then only turns timer expiries into interrupt line 0.
 *
 * One owner of the processor. At any moment at most one thread may execute
 * kernel code: the "active" task (g_active, the thread of OSTCBCur; before
 * OSStart the main thread), or one of the two service threads, which run only
 * while no task is active and exclude each other with g_service_lock. Every
 * hand-over blocks on a futex; nothing spins:
 *  - a task requesting a switch (OSCtxSw) gives up the processor and blocks
 *    on its own futex word until the schedule thread continues it;
 *  - a service thread that needs the processor while a task is active sends
 *    that task the hold signal (SIGURG). The task's handler, which can only
 *    run outside a critical section because every critical section blocks
 *    the signal, gives up the processor and blocks on its futex word; the
 *    service thread waits for that hand-over before it touches kernel data;
 *  - when its pass is done the service thread continues the thread of
 *    OSTCBCur, unless a switch is still pending (then the schedule thread's
 *    pass decides who runs).
 * So an interrupt is held back exactly while the task holds the virtual
 * interrupt flag at 0, the task runs on meanwhile, and the hand-over happens
 * the moment it leaves its critical section. None of this rests on the
 * service threads pre-empting on one processor: pinning and nice values only
 * make it faster.
 *
 * Threads are found through their control blocks: the schedule thread
 * continues the thread of the task whose OS_TCB became current (one thread
 * record per OSTCBTbl entry), whatever priority that task runs at, so a task
 * raised by priority inheritance is switched correctly.
 *
 * Library state. Each clone()d thread gets, through CLONE_SETTLS, the thread
 * descriptor of a library thread created for it and kept parked with every
 * signal blocked: errno, stdio locking, malloc and localtime then work per
 * thread. The service threads use no stdio or malloc in their loops.
 *
 * Faults and exit. Every thread has an alternate signal stack and a guard
 * page below its stack; a fatal signal in any thread writes one line, runs
 * the fatal hook and ends every thread. OSStopThreads ends every thread at
 * exit, the main thread last.
 */
#include "os_cpu.h"

#include <asm/ldt.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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
namespace {

/* ------------------------------------------------------------------------ */
/* Sizes and constants                                                       */
/* ------------------------------------------------------------------------ */

// Execution stack of every port thread. The peak measured on the port's own
// stress test (library formatting, localtime, malloc, the hold signal's frame)
// stays well below these; see docs/linux-port.md for the figures. x86_64 uses
// twice the 32-bit size: pointers and the saved vector state of a signal
// frame are larger there.
#if defined(__x86_64__)
constexpr size_t kStackSize = 64u * 1024u;
#else
constexpr size_t kStackSize = 32u * 1024u;
#endif
constexpr size_t kAltStackSize = 64u * 1024u;  // fatal handler after an overflow
constexpr size_t kHelperStackSize = 64u * 1024u;  // the parked library threads
constexpr unsigned char kStackPaint = 0xA5u;

constexpr int kNone = -1;
constexpr int kTaskSlots = static_cast<int>(OS_MAX_TASKS + OS_N_SYS_TASKS);
constexpr int kMainId = kTaskSlots;
constexpr int kScheduleId = kTaskSlots + 1;
constexpr int kInterruptId = kTaskSlots + 2;
constexpr int kThreadCount = kTaskSlots + 3;

int g_hold_signal = SIGURG;  // the "give up the processor" request to a task

enum class Kind : int { Main, Schedule, Interrupt, Task };

// One record per thread of the system. Task records are indexed like OSTCBTbl
// and reused when a control block is reused; their stacks and library
// descriptors are allocated once.
struct PortThread {
    std::atomic<int> tid{0};   // Linux id; 0 before the thread exists
    std::atomic<int> ctid{0};  // cleared by the kernel when the thread ends
    std::atomic<int> run{0};   // futex word: 1 = may execute
    int id = kNone;
    Kind kind = Kind::Task;
    INT8U prio = 0u;  // the task's own priority at creation
    OS_TASK_FN fn = nullptr;
    void *arg = nullptr;
    BOOLEAN saved_flag = 1u;
    unsigned char *guard_lo = nullptr;  // guard page, then the stack
    unsigned char *stack_lo = nullptr;
    unsigned char *alt_lo = nullptr;
    pthread_t helper{};
    bool has_helper = false;
    INT8U shown_name[OS_TASK_NAME_SIZE] = {};  // task name the thread's name was made from
};

PortThread g_threads[kThreadCount];

// Which record is the calling thread: a per-thread marker read without a
// system call (each thread has its own descriptor, see CLONE_SETTLS below).
thread_local PortThread *tl_self = nullptr;

std::atomic<int> g_active{kNone};    // the task that may execute, or kNone
std::atomic<int> g_active_waiters{0};
std::atomic<int> g_hold_req{kNone};  // the task asked to give up the processor
std::atomic<int> g_switch_pending{0};
std::atomic<unsigned> g_pending_lines{0};  // one bit per interrupt line, bit 8: no line
std::atomic<int> g_started{0};       // the main thread has handed over to the tasks
std::atomic<int> g_stopping{0};      // exit or fatal fault under way
std::atomic<int> g_fatal{0};
std::atomic<int> g_exit_once{0};
std::atomic<int> g_service_lock{0};  // 0 free, 1 taken, 2 taken with waiters
std::atomic<int> g_never{0};         // the parked library threads wait on it
PortThread *g_cur = nullptr;         // thread of OSTCBCur once multitasking runs
std::atomic<void (*)(void)> g_fatal_hook{nullptr};
sigset_t g_critical_set;  // interruptSignalSet plus the hold signal
sigset_t g_quiet_set;     // what a waiting or service thread keeps blocked
cpu_set_t g_cpu0;

/* ------------------------------------------------------------------------ */
/* Small system helpers                                                      */
/* ------------------------------------------------------------------------ */

int sys_gettid() { return static_cast<int>(syscall(SYS_gettid)); }
int sys_tkill(int tid, int sig) { return static_cast<int>(syscall(SYS_tkill, tid, sig)); }

int *word(std::atomic<int> *a) { return reinterpret_cast<int *>(a); }

void futex_wait(std::atomic<int> *a, int expected) {
    syscall(SYS_futex, word(a), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
bool futex_wait_for(std::atomic<int> *a, int expected, long ms) {
    struct timespec ts {
        ms / 1000, (ms % 1000) * 1000000L
    };
    return syscall(SYS_futex, word(a), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0) == 0;
}
void futex_wake(std::atomic<int> *a, int n) {
    syscall(SYS_futex, word(a), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

// Async-signal-safe output: format into a local buffer, one write.
void say(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(int fd, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) {
        size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1u;
        ssize_t w = write(fd, buf, len);
        (void)w;
    }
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

/* ------------------------------------------------------------------------ */
/* The service threads' lock                                                 */
/* ------------------------------------------------------------------------ */

void service_lock() {
    int c = 0;
    if (g_service_lock.compare_exchange_strong(c, 1)) {
        return;
    }
    if (c != 2) {
        c = g_service_lock.exchange(2);
    }
    while (c != 0) {
        futex_wait(&g_service_lock, 2);
        c = g_service_lock.exchange(2);
    }
}

void service_unlock() {
    if (g_service_lock.exchange(0) == 2) {
        futex_wake(&g_service_lock, 1);
    }
}

/* ------------------------------------------------------------------------ */
/* Handing the processor over                                                */
/* ------------------------------------------------------------------------ */

// The calling task gives up the processor and blocks until it is continued.
// pre: the hold signal is blocked or being handled in the calling thread.
void park(PortThread *self) {
    self->run.store(0);
    g_active.store(kNone);
    if (g_active_waiters.load() != 0) {
        futex_wake(&g_active, INT_MAX);
    }
    while (self->run.load() == 0) {
        futex_wait(&self->run, 0);
    }
}

// Continue t: it becomes the one thread that may execute.
// pre: service lock held (or start-up), no task active.
void release(PortThread *t) {
    g_active.store(t->id);
    t->run.store(1);
    futex_wake(&t->run, 1);
}

// A service thread takes the processor: the active task, if any, is asked to
// give it up and the caller blocks until it has. The task keeps running
// while it is inside a critical section. pre: service lock held.
void acquire_cpu() {
    int a = g_active.load();
    if (a == kNone) {
        return;
    }
    if (tl_self != nullptr && a == tl_self->id) {
        return;  // the main thread ending the system from its own signal handler
    }
    g_hold_req.store(a);
    sys_tkill(g_threads[a].tid.load(), g_hold_signal);
    g_active_waiters.fetch_add(1);
    while ((a = g_active.load()) != kNone) {
        futex_wait(&g_active, a);
    }
    g_active_waiters.fetch_sub(1);
    g_hold_req.store(kNone);
}

// The hold signal's handler, in a task thread (or the main thread before
// OSStart). Only a request meant for this thread while it is active counts;
// a request that arrives late (the task has meanwhile given up the processor
// in OSCtxSw) finds nothing to do.
void hold_handler(int) {
    PortThread *self = tl_self;
    if (self == nullptr || g_stopping.load() != 0) {
        return;
    }
    if (g_active.load() != self->id || g_hold_req.load() != self->id) {
        return;
    }
    int saved_errno = errno;
    BOOLEAN flag = virtualInterruptFlag;
    park(self);
    virtualInterruptFlag = flag;
    errno = saved_errno;
}

// The thread of the task whose control block is ptcb.
PortThread *thread_of(const OS_TCB *ptcb) {
    if (ptcb < &OSTCBTbl[0] || ptcb >= &OSTCBTbl[kTaskSlots]) {
        return nullptr;
    }
    PortThread *t = &g_threads[ptcb - &OSTCBTbl[0]];
    return t->tid.load() > 0 ? t : nullptr;
}

// The thread that gets the processor back after a pass without a switch.
PortThread *home() { return g_started.load() != 0 ? g_cur : &g_threads[kMainId]; }

PortThread *find_thread(int tid) {
    for (auto &t : g_threads) {
        if (t.tid.load() == tid && tid > 0) {
            return &t;
        }
    }
    return nullptr;
}

/* ------------------------------------------------------------------------ */
/* Ending the system                                                         */
/* ------------------------------------------------------------------------ */

void wait_ended(PortThread &t) {
    for (int i = 0; i < 20; ++i) {
        int c = t.ctid.load();
        if (c == 0) {
            return;
        }
        futex_wait_for(&t.ctid, c, 100);
    }
}

// Ends every clone()d thread but the caller; the main thread is left to the
// caller, which kills it last.
void end_other_threads(int self_tid) {
    g_stopping.store(1);
    for (int id : {kScheduleId, kInterruptId}) {
        int tid = g_threads[id].tid.load();
        if (tid > 0 && tid != self_tid) {
            sys_tkill(tid, SIGKILL);
        }
    }
    for (int i = 0; i < kTaskSlots; ++i) {
        int tid = g_threads[i].tid.load();
        if (tid > 0 && tid != self_tid && g_threads[i].ctid.load() != 0) {
            sys_tkill(tid, SIGKILL);
        }
    }
    for (int i = 0; i < kThreadCount; ++i) {
        int tid = g_threads[i].tid.load();
        if (i != kMainId && tid > 0 && tid != self_tid) {
            wait_ended(g_threads[i]);
        }
    }
}

const char *signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "fatal signal";
    }
}

void describe_thread(const PortThread *t, int tid, char *buf, size_t n) {
    if (t == nullptr) {
        snprintf(buf, n, "thread %d", tid);
        return;
    }
    switch (t->kind) {
    case Kind::Main: snprintf(buf, n, "main thread"); break;
    case Kind::Schedule: snprintf(buf, n, "schedule thread"); break;
    case Kind::Interrupt: snprintf(buf, n, "interrupt thread"); break;
    case Kind::Task: snprintf(buf, n, "task thread (priority %u)", t->prio); break;
    }
}

// Ends the whole system from any thread, also from a signal handler.
[[noreturn]] void die(const char *what, const char *detail) {
    int self = sys_gettid();
    if (g_fatal.exchange(1) != 0) {
        for (;;) {
            futex_wait(&g_never, 0);  // another thread is already ending the system
        }
    }
    char who[64];
    describe_thread(find_thread(self), self, who, sizeof who);
    say(2, "Orvalk FATAL: %s%s in the %s\n", what, detail, who);
    void (*hook)(void) = g_fatal_hook.load();
    if (hook != nullptr) {
        hook();
    }
    end_other_threads(self);
    if (hMainThread > 0 && hMainThread != self) {
        sys_tkill(hMainThread, SIGKILL);
    }
    sys_tkill(self, SIGKILL);
    for (;;) {
        futex_wait(&g_never, 0);
    }
}

void fatal_handler(int sig, siginfo_t *si, void *) {
    const char *detail = "";
    PortThread *t = find_thread(sys_gettid());
    if (t != nullptr && t->guard_lo != nullptr) {
        auto *addr = static_cast<unsigned char *>(si->si_addr);
        long page = sysconf(_SC_PAGESIZE);
        if (sig == SIGSEGV && addr >= t->guard_lo && addr < t->guard_lo + page) {
            detail = " (stack overflow)";
        }
    }
    die(signal_name(sig), detail);
}

/* ------------------------------------------------------------------------ */
/* Creating threads                                                          */
/* ------------------------------------------------------------------------ */

unsigned char *map_or_die(size_t bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) {
        die("out of memory", " for a thread stack");
    }
    return static_cast<unsigned char *>(p);
}

// The stack with a guard page below it, and an alternate signal stack; once
// per record, never freed.
void allocate_stacks(PortThread &t) {
    if (t.stack_lo != nullptr) {
        return;
    }
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    t.guard_lo = map_or_die(page + kStackSize);
    mprotect(t.guard_lo, page, PROT_NONE);
    t.stack_lo = t.guard_lo + page;
    unsigned char *alt = map_or_die(page + kAltStackSize);
    mprotect(alt, page, PROT_NONE);
    t.alt_lo = alt + page;
}

void *helper_main(void *) {
    for (;;) {
        futex_wait(&g_never, 0);
    }
    return nullptr;
}

// A library thread whose descriptor the clone()d thread of record t uses. It
// waits for ever with every signal blocked and never touches that descriptor.
void create_helper(PortThread &t) {
    if (t.has_helper) {
        return;
    }
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kHelperStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t.helper, &attr, helper_main, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        die("cannot create", " a library thread for a port thread");
    }
    // 66 of these sit in the main thread's group: named, a debugger's or
    // ps -L's list of threads shows what they are.
    (void)pthread_setname_np(t.helper, "orvalk-park");
    t.has_helper = true;
}

// A task thread's name (ps, top, /proc/<tid>/comm) follows its task: the
// kernel's task name once it has one, "task-<priority>" before. Linux lets a
// thread name only its own thread group, so the task's thread does it itself
// each time it is continued; the compare keeps that to one system call per
// change of name. pre: the calling thread is the active task.
void follow_task_name(PortThread *t) {
    const INT8U *name = OSTCBTbl[t->id].OSTCBTaskName;
    if (std::memcmp(t->shown_name, name, sizeof t->shown_name) == 0) {
        return;
    }
    std::memcpy(t->shown_name, name, sizeof t->shown_name);
    char comm[16];  // the kernel keeps 15 characters
    bool unnamed = name[0] == 0u || (name[0] == '?' && name[1] == 0u);
    if (unnamed) {
        snprintf(comm, sizeof comm, "task-%u", t->prio);
    } else {
        snprintf(comm, sizeof comm, "%.15s", reinterpret_cast<const char *>(name));
    }
    (void)prctl(PR_SET_NAME, comm);
}

void run_task(PortThread *t);

int thread_entry(void *p) {
    auto *t = static_cast<PortThread *>(p);
    tl_self = t;
    stack_t ss{};
    ss.ss_sp = t->alt_lo;
    ss.ss_size = kAltStackSize;
    sigaltstack(&ss, nullptr);
    switch (t->kind) {
    case Kind::Schedule:
        (void)prctl(PR_SET_NAME, "orvalk-sched");
        OSScheduleThread(0);
        break;
    case Kind::Interrupt:
        (void)prctl(PR_SET_NAME, "orvalk-irq");
        OSInterruptThread(0);
        break;
    case Kind::Task: run_task(t); break;
    case Kind::Main: break;
    }
    return 0;
}

// Starts the thread of record t; returns its Linux id. The thread shares
// memory, files, file-system context and signal handlers, is a thread group
// of its own, sends no signal when it ends, and gets the descriptor of its
// parked library thread (CLONE_SETTLS); the kernel clears ctid when it ends.
int start_thread(PortThread &t) {
    allocate_stacks(t);
    create_helper(t);
    std::memset(t.stack_lo, kStackPaint, kStackSize);
    t.tid.store(0);
    t.ctid.store(-1);
    int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND;  // 0xf00
    flags |= CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
#if defined(__x86_64__)
    void *tls = reinterpret_cast<void *>(t.helper);
#else
    struct user_desc desc {};
    unsigned short gs = 0;
    __asm__ volatile("movw %%gs, %0" : "=r"(gs));
    desc.entry_number = gs >> 3u;
    desc.base_addr = static_cast<unsigned int>(t.helper);
    desc.limit = 0xfffffu;
    desc.seg_32bit = 1u;
    desc.limit_in_pages = 1u;
    desc.useable = 1u;
    void *tls = &desc;
#endif
    // The new thread starts with the terminal's keys and the port's signals
    // blocked; it opens its own mask once it knows what it is.
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &g_quiet_set, &old);
    int tid = clone(thread_entry, t.stack_lo + kStackSize, flags, &t, word(&t.tid), tls, word(&t.ctid));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (tid <= 0) {
        t.ctid.store(0);
        return -1;
    }
    t.tid.store(tid);
    return tid;
}

// The body of every task thread: wait, without running any of the task's
// code, until the schedule thread continues the thread; a continue is a
// futex word, so one sent before the wait begins is not lost.
void run_task(PortThread *t) {
    pthread_sigmask(SIG_SETMASK, &g_quiet_set, nullptr);
    std::memset(t->shown_name, 0, sizeof t->shown_name);
    char comm[16];
    snprintf(comm, sizeof comm, "task-%u", t->prio);
    (void)prctl(PR_SET_NAME, comm);
    while (t->run.load() == 0) {
        futex_wait(&t->run, 0);
    }
    follow_task_name(t);
    virtualInterruptFlag = 1u;
    sigset_t m = g_quiet_set;
    sigdelset(&m, g_hold_signal);
    for (int i = 0; i < 8; ++i) {
        sigdelset(&m, hInterruptEvent[i]);
    }
    sigdelset(&m, SIGCONT);
    pthread_sigmask(SIG_SETMASK, &m, nullptr);
    t->fn(t->arg);
    die("task returned", " from its function");
}

/* ------------------------------------------------------------------------ */
/* Signals                                                                   */
/* ------------------------------------------------------------------------ */

void install(int sig, void (*fn)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

// SIGHUP and SIGTERM: the same orderly end as the interrupt key.
void end_request_handler(int sig) {
    (void)sig;
    CtrlBreakHandler(SIGINT);
}

void install_fatal_handlers() {
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
        struct sigaction sa {};
        sa.sa_sigaction = fatal_handler;
        sigfillset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(sig, &sa, nullptr);
    }
}

bool in_interrupt_thread() { return tl_self == &g_threads[kInterruptId]; }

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

// The critical section blocks the hold signal with the interrupt signals: a
// task cannot be asked to give up the processor while the flag is 0.
void OSDisableInterruptFlag(void) {
    if (virtualInterruptFlag == 1u) {
        if (!in_interrupt_thread()) {
            pthread_sigmask(SIG_BLOCK, &g_critical_set, nullptr);
        }
        virtualInterruptFlag = 0u;
    }
    DBGPRINT(128u, ">>> OSDisableInterrupts   %2d\n", virtualInterruptFlag);
}

void OSEnableInterruptFlag(void) {
    if (virtualInterruptFlag == 0u) {
        virtualInterruptFlag = 1u;
        if (!in_interrupt_thread()) {
            pthread_sigmask(SIG_UNBLOCK, &g_critical_set, nullptr);
        }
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
    semctl(*sema, 0, SETVAL, arg);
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

/* ------------------------------------------------------------------------ */
/* Start-up, task threads, shutdown                                          */
/* ------------------------------------------------------------------------ */

void OSInitHookBegin(void) {
    int self = sys_gettid();
    PortThread &m = g_threads[kMainId];
    m.id = kMainId;
    m.kind = Kind::Main;
    m.tid.store(self);
    m.run.store(1);
    tl_self = &m;
    g_active.store(kMainId);  // until OSStart the main thread owns the processor
    for (int i = 0; i < kTaskSlots; ++i) {
        g_threads[i].id = i;
        g_threads[i].kind = Kind::Task;
    }
    g_threads[kScheduleId].id = kScheduleId;
    g_threads[kScheduleId].kind = Kind::Schedule;
    g_threads[kInterruptId].id = kInterruptId;
    g_threads[kInterruptId].kind = Kind::Interrupt;
    allocate_stacks(g_threads[kScheduleId]);
    allocate_stacks(g_threads[kInterruptId]);
    DBGPRINT(16u, "*** OSInitHookBegin  PID=%u  TID=%u\n", static_cast<unsigned>(self),
             static_cast<unsigned>(self));
    hMainThread = self;

    // The main thread's own fault handling: an alternate stack for the handler.
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    unsigned char *alt = map_or_die(page + kAltStackSize);
    mprotect(alt, page, PROT_NONE);
    m.alt_lo = alt + page;
    stack_t ss{};
    ss.ss_sp = m.alt_lo;
    ss.ss_size = kAltStackSize;
    sigaltstack(&ss, nullptr);
    install_fatal_handlers();

    hScheduleEvent = SIGCONT;
    signal(hScheduleEvent, OSScheduleEventHandler);
    sigemptyset(&scheduleSignalSet);
    sigaddset(&scheduleSignalSet, hScheduleEvent);
    sigemptyset(&interruptSignalSet);
    sigaddset(&interruptSignalSet, hScheduleEvent);
    for (int i = 0; i < 8; ++i) {
        interruptTable[i] = OSDummyISR;
        hInterruptEvent[i] = i == 0 ? SIGUSR1 : i == 1 ? SIGUSR2 : __libc_current_sigrtmin() + 10 + i;
        signal(hInterruptEvent[i], OSInterruptEventHandler);
        sigaddset(&interruptSignalSet, hInterruptEvent[i]);
    }
    g_critical_set = interruptSignalSet;
    sigaddset(&g_critical_set, g_hold_signal);
    install(g_hold_signal, hold_handler, SA_RESTART);
    // Every port thread but the main thread keeps the terminal's keys blocked,
    // so that the interrupt key ends the system once and the stop key prints
    // its line once, in the main thread.
    g_quiet_set = g_critical_set;
    sigaddset(&g_quiet_set, SIGINT);
    sigaddset(&g_quiet_set, SIGTSTP);
    sigaddset(&g_quiet_set, SIGHUP);
    sigaddset(&g_quiet_set, SIGTERM);

    InitializeCriticalSection(&criticalSection);

    // Library threads for every record, now, so that creating a task later
    // calls no allocator.
    for (auto &t : g_threads) {
        if (t.kind != Kind::Main) {
            create_helper(t);
        }
    }
    hScheduleThread = start_thread(g_threads[kScheduleId]);
    hInterruptThread = start_thread(g_threads[kInterruptId]);
    if (hScheduleThread <= 0 || hInterruptThread <= 0) {
        die("cannot create", " the port's service threads");
    }

    CPU_ZERO(&g_cpu0);
    CPU_SET(0, &g_cpu0);
    if (sched_setaffinity(hScheduleThread, sizeof g_cpu0, &g_cpu0) != 0) {
        puts("ERROR: Could not set processor affinity");
    }
    (void)sched_setaffinity(hInterruptThread, sizeof g_cpu0, &g_cpu0);

    interruptTable[0] = OSTimeTick;
    atexit(OSStopThreads);
    DBGPRINT(16u, "--- PID schedule thread = %u  interrupt thread = %u\n",
             static_cast<unsigned>(hScheduleThread), static_cast<unsigned>(hInterruptThread));
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(hScheduleThread), -10) != 0) {
        DBGPRINT(16u, "Setting hScheduleThread priority failed\n");
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(hInterruptThread), -10) != 0) {
        DBGPRINT(16u, "Setting hInterruptThread priority failed\n");
    }
    signal(SIGINT, CtrlBreakHandler);
    signal(SIGTSTP, CtrlBreakHandler);
    // A closed terminal (SIGHUP) or a plain kill (SIGTERM) would otherwise end
    // only the main thread's group: the terminal would stay raw. They end the
    // system as the interrupt key does, once, in the main thread.
    signal(SIGHUP, end_request_handler);
    signal(SIGTERM, end_request_handler);
    sched_yield();
}

OS_STK *OSTaskStkInit(OS_TASK_FN task, void *pdata, OS_STK *ptos, INT16U opt) {
    (void)opt;
    DBGPRINT(16u, "*** OSTaskStkInit\n");
    // One pointer per OS_STK word on i386; on x86_64 a pointer takes two
    // words, copied low word first.
    constexpr size_t kWords = sizeof(void *) / sizeof(OS_STK);
    OS_STK *p = ptos - kWords;
    std::memcpy(p, &pdata, sizeof pdata);
    p -= kWords;
    std::memcpy(p, &task, sizeof task);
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
    int old = t.tid.load();
    if (old > 0 && t.ctid.load() != 0) {
        sys_tkill(old, SIGKILL);
        wait_ended(t);
    }
    std::memcpy(&t.fn, &pTcb->OSTCBStkPtr[0], sizeof t.fn);
    std::memcpy(&t.arg, &pTcb->OSTCBStkPtr[sizeof(void *) / sizeof(OS_STK)], sizeof t.arg);
    t.prio = pTcb->OSTCBPrio;
    t.run.store(0);
    int tid = start_thread(t);
    if (tid <= 0) {
        die("cannot create", " the thread of a new task");
    }
    (void)sched_setaffinity(tid, sizeof g_cpu0, &g_cpu0);
    hTaskThread[t.prio] = tid;
    taskSuspended[t.prio] = 1;
    DBGPRINT(4u, "--- PID new Task = %u\n", static_cast<unsigned>(tid));
}

void OSStartHighRdy(void) {
    OSTimeTickInit();
    OSRunning = static_cast<BOOLEAN>(OSRunning + 1u);
    DBGPRINT(2u, "*** OSStartHighRdy   from %2u to %2u\n", OSPrioCur, OSPrioHighRdy);
    DBGPRINT(2u, "--- Sending signal hScheduleEvent to PID=%u\n", static_cast<unsigned>(hScheduleThread));
    // The main thread hands the processor to the tasks for good. It is held
    // off like a task in a critical section while it does so.
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &g_critical_set, &old);
    g_started.store(1);
    g_switch_pending.store(1);
    g_active.store(kNone);
    if (g_active_waiters.load() != 0) {
        futex_wake(&g_active, INT_MAX);
    }
    sys_tkill(hScheduleThread, hScheduleEvent);
    while (OSRunning != 0u) {
        struct timespec ts {
            0, 10000000L
        };
        nanosleep(&ts, nullptr);
    }
}

void CtrlBreakHandler(int ctrl) {
    if (ctrl != SIGTSTP && ctrl != SIGINT) {
        return;
    }
    if (ctrl == SIGINT && g_exit_once.exchange(1) != 0) {
        return;
    }
    int saved_errno = errno;
    say(1, "---Exiting OSPrioCur=%u-------------\n", OSPrioCur);
    errno = saved_errno;
    if (ctrl == SIGINT) {
        // Hold the system still while the exit handlers restore the terminal.
        service_lock();
        acquire_cpu();
        exit(0);
    }
}

void OSStopThreads(void) {
    int self = sys_gettid();
    end_other_threads(self);
    DBGPRINT(1u, "--- Sending signal SIGKILL to PID=%u\n", static_cast<unsigned>(hMainThread));
    if (self == hMainThread) {
        // Killing the main thread ends this thread before the library's own
        // flush: flush now. Every other thread has ended, so no stream lock is
        // taken (a task that ended inside stdio may have left one held).
        fflush_unlocked(stdout);
        fflush_unlocked(stderr);
    }
    sys_tkill(hMainThread, SIGKILL);
}

/* ------------------------------------------------------------------------ */
/* Context switching                                                         */
/* ------------------------------------------------------------------------ */

// The requesting task gives up the processor and blocks until the schedule
// thread continues it: it executes no further kernel code before that.
// Called inside the critical section of OS_Sched.
void OSCtxSw(void) {
    DBGPRINT(2u, "*** OSCtxSw          from %2u to %2u\n", OSPrioCur, OSPrioHighRdy);
    PortThread *self = tl_self;
    if (g_started.load() == 0 || self == nullptr || self->kind != Kind::Task ||
        g_active.load() != self->id) {
        sys_tkill(hScheduleThread, hScheduleEvent);
        return;
    }
    self->saved_flag = virtualInterruptFlag;
    g_switch_pending.store(1);
    // The processor leaves this task with interrupts enabled; the task takes
    // its own critical section back when it is continued.
    virtualInterruptFlag = 1u;
    self->run.store(0);
    g_active.store(kNone);
    if (g_active_waiters.load() != 0) {
        futex_wake(&g_active, INT_MAX);
    }
    sys_tkill(hScheduleThread, hScheduleEvent);
    while (self->run.load() == 0) {
        futex_wait(&self->run, 0);
    }
    follow_task_name(self);
    virtualInterruptFlag = self->saved_flag;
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

void OSScheduleEventHandler(int val) {
    (void)val;
    DBGPRINT(1u, "--- OSScheduleEventHandler ---\n");
    scheduleSignalFlag = 1u;
}

void OSScheduleThread(int param) {
    (void)param;
    PortThread *me = tl_self;
    unsigned tid = static_cast<unsigned>(me->tid.load());
    pthread_sigmask(SIG_SETMASK, &g_quiet_set, nullptr);
    sigset_t open = g_quiet_set;
    sigdelset(&open, hScheduleEvent);
    pthread_sigmask(SIG_SETMASK, &open, nullptr);
    DBGPRINT(1u, "*** OSScheduleThread First Call %u  %u  PID=%u  TID=%u\n", 0u, 0u, tid, tid);
    for (;;) {
        DBGPRINT(1u, "--- OSScheduleThread: Going to pause ---\n");
        pthread_sigmask(SIG_BLOCK, &scheduleSignalSet, &oldScheduleSignalSet);
        while (scheduleSignalFlag == 0u) {
            sigsuspend(&oldScheduleSignalSet);
        }
        pthread_sigmask(SIG_UNBLOCK, &scheduleSignalSet, nullptr);
        scheduleSignalFlag = 0u;
        DBGPRINT(1u, "--- OSScheduleThread: Resume from pause ---\n");
        if (g_switch_pending.load() == 0 || g_stopping.load() != 0) {
            continue;  // several requests served by one pass
        }
        service_lock();
        acquire_cpu();
        if (g_switch_pending.load() == 0) {
            PortThread *h = home();
            if (h != nullptr) {
                release(h);
            }
            service_unlock();
            continue;
        }
        // The pair OSTCBHighRdy/OSPrioHighRdy may come from two decisions: an
        // interrupt between the request and this pass re-runs OS_SchedNew
        // against the old OSPrioCur and may leave OSPrioHighRdy changed and
        // OSTCBHighRdy not. With the processor held, decide once more from the
        // ready list, so that both name the same, highest ready task.
        OS_SchedNew();
        OSTCBHighRdy = OSTCBPrioTbl[OSPrioHighRdy];
        OSTaskSwHook();
        EnterCriticalSection(&criticalSection);
        g_switch_pending.store(0);
        INT16U oldPrio = OSPrioCur;
        INT16U nextPrio = OSPrioHighRdy;
        OSTCBCur = OSTCBHighRdy;
        OSPrioCur = OSPrioHighRdy;
        DBGPRINT(1u, "*** OSScheduleThread from %2u to %2u  PID=%u  TID=%u\n", oldPrio, nextPrio, tid, tid);
        PortThread *out = g_cur;
        PortThread *in = thread_of(OSTCBCur);
        if (in == nullptr) {
            die("switch", " to a task without a thread");
        }
        if (out != nullptr && out != in) {
            DBGPRINT(1u, "--- Sending signal SIGSTOP to PID=%u\n", static_cast<unsigned>(out->tid.load()));
            taskSuspended[out->prio] = 1;
        }
        if (virtualInterruptFlag == 0u) {
            OSEnableInterruptFlag();
        }
        if (out != in) {
            taskSuspended[in->prio] = 0;
            OSLog(nextPrio);
            DBGPRINT(1u, "--- Sending signal SIGCONT to PID=%u\n", static_cast<unsigned>(in->tid.load()));
        }
        g_cur = in;
        release(in);
        LeaveCriticalSection(&criticalSection);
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
    int rc = setitimer(ITIMER_REAL, &it, nullptr);
    if (rc != 0) {
        printf("Orvalk ERROR: Timer could not be installed 1  %d\n", rc);
        exit(-1);
    }
}

void OSTimeTickCallback(int para) {
    (void)para;
    DBGPRINT(8u, "*** OSTimeTickCallback\n");
    DBGPRINT(8u, "--- Sending signal hInterruptEvent[0] to PID=%u\n", static_cast<unsigned>(hInterruptThread));
    int saved_errno = errno;
    sys_tkill(hInterruptThread, hInterruptEvent[0]);
    errno = saved_errno;
}

// Besides the line received last, each line keeps a pending bit of its own,
// as an interrupt controller does: a line raised while another one waits is
// not lost (several raises of one line before its service still count once).
void OSInterruptEventHandler(int val) {
    eventType = val;
    DBGPRINT(1u, "--- OSInterruptEventHandler ---\n");
    unsigned bit = 1u << 8;  // a signal that is no line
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
        if (g_stopping.load() != 0 || g_pending_lines.load() == 0u) {
            continue;  // served by the pass that was under way
        }
        // Take the processor once (the running task is held, after its
        // critical section if it is in one), then service every pending line,
        // the lowest number first, each between OSIntEnter and OSIntExit.
        service_lock();
        acquire_cpu();
        unsigned bits;
        while ((bits = g_pending_lines.load()) != 0u) {
            unsigned line = static_cast<unsigned>(__builtin_ctz(bits));
            g_pending_lines.fetch_and(~(1u << line));
            EnterCriticalSection(&criticalSection);
            DBGPRINT(1u, "*** OSInterruptThread  PDI=%x  TID=%u\n", tid, tid);
            if (virtualInterruptFlag == 0u) {
                DBGPRINT(1u, "*** virtualInteruptFlag disabled when calling OSInterruptThread XXX %d\n",
                         virtualInterruptFlag);
            }
            DBGPRINT(1u, "--- OSIntEnter\n");
            OSIntEnter();
            DBGPRINT(1u, "--- OSTimeTick\n");
            if (line < 8u) {
                interruptTable[line]();
            } else {
                safe_perror("OSInterruptThread(): Unsupported interrupt\n");
            }
            DBGPRINT(1u, "--- OSIntExit\n");
            OSIntExit();
            LeaveCriticalSection(&criticalSection);
        }
        if (g_switch_pending.load() == 0) {
            PortThread *h = home();
            if (h != nullptr) {
                release(h);
            }
        }
        service_unlock();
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
