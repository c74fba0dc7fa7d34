/*
 * port_handover.cpp - who owns the simulated processor, and how it is
 * handed over: the one-owner protocol of docs/linux-port.md ("One owner of
 * the processor", steps 1 to 3), written out there once.
 */
#include <limits.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "port_internal.h"

namespace os_cpu_impl {

std::atomic<int> g_active{kNone};

namespace {

std::atomic<int> g_active_waiters{0};
std::atomic<int> g_hold_req{kNone}; // the task asked to give up the processor
std::atomic<int> g_service_lock{0}; // 0 free, 1 taken, 2 taken with waiters

#if ORVALK_PORT_CHECK
std::atomic<const PortThread *> g_service_holder{nullptr};
void note_service_holder(const PortThread *t) { g_service_holder.store(t); }
#else
inline void note_service_holder(const PortThread *) {}
#endif

// Both on processor 0 alone, the caller running there now: then the
// stopped thread cannot run before the caller blocks. The task's affinity is
// read again, since a task may change its own.
bool on_one_processor_with(const PortThread &t) {
    if (tl_self == nullptr || !tl_self->pinned.load() || !t.pinned.load()) {
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(t.tid.load(), sizeof set, &set) == 0 && CPU_COUNT(&set) == 1 &&
           CPU_ISSET(0, &set);
}

// The state letter of /proc/<tid>/stat: 'X' for a thread that is gone, 0
// if it cannot be read.
char thread_state(int tid) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/stat", tid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? 'X' : 0; // gone, or not known
    }
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1u);
    close(fd);
    if (n <= 0) {
        return 0;
    }
    buf[n] = '\0';
    const char *paren = std::strrchr(buf, ')');
    return paren != nullptr && paren[1] == ' ' ? paren[2] : 0;
}

// After SIGSTOP: wait until t can no longer execute a single instruction.
// On one processor shared with the caller that is already so (it runs again
// only through the kernel's exit path, which takes the stop first).
void confirm_stopped(const PortThread &t) {
    if (on_one_processor_with(t)) {
        return;
    }
    // An unreadable state (0: the descriptors may have run out) counts as
    // still running.
    char st;
    for (int i = 0; i < 50000 && ((st = thread_state(t.tid.load())) == 'R' || st == 0); ++i) {
        struct timespec ts {
            0, 20000L
        };
        nanosleep(&ts, nullptr);
    }
}

// For the checked build: the port's stop of a task just taken has taken
// effect, so it is no longer pending in the thread's own set (SigPnd of its
// status; a stop or continue sent to the whole group from outside is kept
// in the shared set, and a continue discards the pending stop with it). On
// one processor shared with the caller it takes effect only later.
bool stop_took_effect(const PortThread &t) {
    if (on_one_processor_with(t)) {
        return true;
    }
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/status", t.tid.load());
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true; // not known
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1u);
    close(fd);
    buf[n > 0 ? n : 0] = '\0';
    const char *p = std::strstr(buf, "\nSigPnd:");
    unsigned long long pending = p != nullptr ? std::strtoull(p + 8, nullptr, 16) : 0u;
    return (pending & (1ull << (SIGSTOP - 1))) == 0u;
}

void unstop(PortThread &t) {
    if (t.stopped.load() != 0 && t.stopped.exchange(0) != 0) {
        sys_tkill(t.tid.load(), SIGCONT);
    }
}

// Waits until task a is no longer active; false if ms (>= 0) ran out first.
bool wait_gone(int a, long ms) {
    double end = ms >= 0 ? monotonic_ms() + static_cast<double>(ms) : 0.0;
    bool gone = true;
    g_active_waiters.fetch_add(1);
    while (g_active.load() == a) {
        if (ms < 0) {
            futex_wait(&g_active, a);
            continue;
        }
        double left = end - monotonic_ms();
        if (left <= 0.0) {
            gone = false;
            break;
        }
        futex_wait_for(&g_active, a, static_cast<long>(left) + 1);
    }
    g_active_waiters.fetch_sub(1);
    return gone;
}

// The stop and the second look at busy (step 2, busy = 0).
bool stop_and_take(PortThread &t, int a, long ms) {
    t.stopped.store(1);
    t.stops.fetch_add(1u); // before the stop: a call it cuts short must see it
    sys_tkill(t.tid.load(), SIGSTOP);
    confirm_stopped(t);
    if (t.busy.load() == 0) {
        int expected = a;
        if (g_active.compare_exchange_strong(expected, kNone)) {
            PORT_CHECK(stop_took_effect(t), "a task taken before its stop took effect");
            return true; // t stays stopped until a release continues it
        }
    }
    unstop(t);
    return wait_gone(a, ms);
}

} // namespace

void give_up_cpu() {
    PORT_CHECK(tl_self != nullptr && g_active.load() == tl_self->id,
               "a thread gives up a processor it does not own");
    // A task's interrupts stay enabled while it waits: else an interrupt
    // taken meanwhile would run as if inside its critical section.
    PORT_CHECK(virtualInterruptFlag == 1u, "the processor given up with interrupts disabled");
    g_active.store(kNone);
    if (g_active_waiters.load() != 0) {
        futex_wake(&g_active, INT_MAX);
    }
}

/* ------------------------------------------------------------------------ */
/* The service threads' lock                                                 */
/* ------------------------------------------------------------------------ */

void service_lock() {
    int c = 0;
    if (!g_service_lock.compare_exchange_strong(c, 1)) {
        if (c != 2) {
            c = g_service_lock.exchange(2);
        }
        while (c != 0) {
            futex_wait(&g_service_lock, 2);
            c = g_service_lock.exchange(2);
        }
    }
    note_service_holder(tl_self);
}

// The lock within ms, for the ends of the system: a service thread that
// died holding it must not hold the end up.
bool service_lock_for(long ms) {
    double end = monotonic_ms() + static_cast<double>(ms);
    int c = 0;
    if (!g_service_lock.compare_exchange_strong(c, 1)) {
        if (c != 2) {
            c = g_service_lock.exchange(2);
        }
        while (c != 0) {
            double left = end - monotonic_ms();
            if (left <= 0.0) {
                return false;
            }
            futex_wait_for(&g_service_lock, 2, static_cast<long>(left) + 1);
            c = g_service_lock.exchange(2);
        }
    }
    note_service_holder(tl_self);
    return true;
}

void service_unlock() {
    PORT_CHECK(holds_service_lock(), "the service lock freed by a thread that does not hold it");
    note_service_holder(nullptr);
    if (g_service_lock.exchange(0) == 2) {
        futex_wake(&g_service_lock, 1);
    }
}

#if ORVALK_PORT_CHECK
bool holds_service_lock() {
    return g_service_lock.load() != 0 && g_service_holder.load() == tl_self;
}
#endif

/* ------------------------------------------------------------------------ */
/* Handing over                                                              */
/* ------------------------------------------------------------------------ */

// The calling task gives up the processor and blocks until it is continued.
// pre: the caller is the active task, outside the kernel's data.
void park(PortThread *self) {
    park_begin(self);
    park_wait(self);
}

// The first half of park, for OSCtxSw, which must signal the schedule thread
// between giving the processor up and blocking.
void park_begin(PortThread *self) {
    self->run.store(0);
    give_up_cpu();
}

// Marked parked only now, just before the wait: a task that the schedule
// thread pre-empts between the halves (its switch request wakes a thread of
// higher priority) is still runnable, and its release then finds run set
// without a wake-up call. parked (store, then load of run) and release (store
// of run, then load of parked) form a store-then-load pair: either the wait
// sees run = 1, or the release sees parked and wakes it.
void park_wait(PortThread *self) {
    if (self->run.load() != 0) {
        return; // released while it was pre-empted: nothing to wait for
    }
    self->parked.store(1);
    while (self->run.load() == 0) {
        futex_wait(&self->run, 0);
    }
    self->parked.store(0);
}

// Continue t: it becomes the one thread that may execute.
// pre: service lock held (or start-up), no task active.
void release(PortThread *t) {
    PORT_CHECK(holds_service_lock(), "the processor given without the service lock");
    PORT_CHECK(g_active.load() == kNone, "the processor given while a task owns it");
    // run before g_active: a task continued behind the port's back waits
    // for g_active to name it and may then ask for a switch at once, which
    // clears run; a store of run after that would undo it.
    t->run.store(1);
    g_active.store(t->id);
    if (g_active_waiters.load() != 0) {
        futex_wake(&g_active, INT_MAX); // a task that was continued behind the port's back
    }
    if (t->parked.load() != 0) {
        futex_wake(&t->run, 1);
    }
    unstop(*t);
}

// A service thread takes the processor (step 2); ms >= 0 bounds
// the wait (false: the task did not give it up in time).
// pre: service lock held.
bool acquire_cpu(long ms) {
    PORT_CHECK(holds_service_lock(), "the processor taken without the service lock");
    PORT_CHECK(g_hold_req.load() == kNone, "a hold request left over from an earlier take");
    int a = g_active.load();
    if (a == kNone || (tl_self != nullptr && a == tl_self->id)) {
        return true; // nobody active, or the main thread ending from its own handler
    }
    PortThread &t = g_threads[a];
    g_hold_req.store(a);
    bool taken;
    if (t.kind != Kind::Task || g_hold_by_signal) {
        sys_tkill(t.tid.load(), g_hold_signal);
        taken = wait_gone(a, ms);
    } else if (t.busy.load() != 0) {
        taken = wait_gone(a, ms);
    } else {
        taken = stop_and_take(t, a, ms);
    }
    g_hold_req.store(kNone);
    PORT_CHECK(!taken || g_active.load() == kNone, "the processor taken while a task owns it");
    return taken;
}

// A task leaves its critical section: if a service thread asked for the
// processor meanwhile, give it up now (step 2, busy = 1).
void leave_busy(PortThread *self) {
    for (;;) {
        self->busy.store(0);
        // Once the system ends nobody takes the processor any more: a task
        // that still runs (the one ending it) must not park or spin here.
        if (g_hold_req.load() != self->id || g_stopping.load() != 0) {
            return;
        }
        self->busy.store(1);
        // A request already served while this thread was stopped is stale.
        if (g_hold_req.load() == self->id && g_active.load() == self->id) {
            park(self);
        }
    }
}

// A task about to enter the kernel while another thread owns the processor:
// a SIGCONT from outside the port (a shell's fg, a kill -CONT of the process
// group, the timeout program) continued it while it was held. It waits,
// not busy, until the processor is given back to it.
void wait_until_owner(PortThread *self) {
    if (g_started.load() == 0) {
        return;
    }
    while (g_active.load() != self->id) {
        self->busy.store(0);
        g_active_waiters.fetch_add(1);
        int now;
        while ((now = g_active.load()) != self->id) {
            futex_wait(&g_active, now);
        }
        g_active_waiters.fetch_sub(1);
        self->busy.store(1);
    }
}

namespace {

std::atomic<int> g_outside_continue{0}; // the main thread took a SIGCONT

// Waits until no signal sent to a whole process group is still being
// delivered: the kernel delivers such a signal (kill to a group, the
// terminal's keys) under its task list lock, which setpgid takes for
// writing, here to change nothing. A continue that had reached the schedule
// thread but not yet every task has then reached them all.
void wait_for_group_signals() { (void)setpgid(0, getpgrp()); }

} // namespace

// The main thread after OSStart: nothing of the port continues it, so every
// SIGCONT it takes came from outside. The schedule thread's own SIGCONT may
// not show it: one sent while a switch request was pending merges into that
// request, which looks like the port's own.
void note_outside_continue() {
    g_outside_continue.store(1);
    sys_tkill(hScheduleThread, hScheduleEvent);
}

bool take_outside_continue() { return g_outside_continue.exchange(0) != 0; }

// A SIGCONT sent from outside the port to the process group (a shell's fg,
// kill -CONT, the timeout program) continues every held task; stop each one
// the port holds again. Under the service lock, so that no release runs
// meanwhile. Until the stop lands, a continued task runs its application
// beside the current one: Linux offers no way to block a continue.
void restop_held_tasks() {
    service_lock();
    wait_for_group_signals();
    for (int i = 0; i < kTaskSlots; ++i) {
        PortThread &t = g_threads[i];
        if (t.stopped.load() != 0 && t.tid.load() > 0) {
            t.stops.fetch_add(1u);
            sys_tkill(t.tid.load(), SIGSTOP);
        }
    }
    service_unlock();
}

// At the end of the system: every task that a stray SIGCONT continues runs
// the hold signal's handler first, and that parks it for good.
void freeze_tasks() {
    g_stopping.store(1);
    for (int i = 0; i < kTaskSlots; ++i) {
        int tid = g_threads[i].tid.load();
        if (tid > 0 && g_threads[i].ctid.load() != 0) {
            sys_tkill(tid, g_hold_signal);
        }
    }
}

// The hold signal's handler, in the main thread before OSStart (or a task
// when a debugger traces the program). Only a request meant for this thread
// while it is active counts; one that arrives late finds nothing to do.
void hold_handler(int) {
    PortThread *self = tl_self;
    if (is_end_owner()) {
        return; // it is the one ending the system: it must not be held
    }
    if (self != nullptr && self->kind == Kind::Task && g_stopping.load() != 0) {
        park_forever(); // the system is ending: this task runs no more
    }
    if (self == nullptr || g_stopping.load() != 0) {
        return;
    }
    // A task held by stop signals leaves the hold signal unblocked in its
    // critical sections: one sent from elsewhere (out-of-band data on a
    // socket it owns) must not park it there.
    if (self->kind == Kind::Task && !g_hold_by_signal) {
        return;
    }
    if (g_active.load() != self->id || g_hold_req.load() != self->id) {
        return;
    }
    // Inside an allocator call (port_alloc.cpp; a critical section blocks
    // this signal): it gives the processor up as the call returns.
    if (self->kind == Kind::Task && self->busy.load() != 0) {
        return;
    }
    int saved_errno = errno;
    BOOLEAN flag = virtualInterruptFlag;
    park(self);
    virtualInterruptFlag = flag;
    errno = saved_errno;
}

/* ------------------------------------------------------------------------ */
/* Finding threads                                                           */
/* ------------------------------------------------------------------------ */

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

} // namespace os_cpu_impl
