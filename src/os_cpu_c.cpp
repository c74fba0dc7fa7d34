/*
 * os_cpu_c.cpp - the Linux port's named entry points: the interrupt flag and
 * lock, start-up and task creation, context switches, the schedule and
 * interrupt threads, the tick and the interrupt vectors. How the simulated
 * processor works (its threads and signals, its one owner and the hand-over)
 * is written in one place, docs/linux-port.md, "Principle of operation"; the
 * rest of the port lives in src/port/ by concern (port/port_internal.h lists
 * the files).
 */
#include "os_cpu.h"
#include "os_port_contract.h"
#include "os_rec.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    note_waiting(self);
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
