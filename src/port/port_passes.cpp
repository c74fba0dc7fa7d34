/*
 * port_passes.cpp - what the service threads do with the processor once they
 * hold it: the schedule thread's pass carries out a requested switch, the
 * interrupt thread's pass services the pending lines between OSIntEnter and
 * OSIntExit. Both take the processor and give it back through
 * port_handover.cpp.
 */
#include <climits>

#include "os_rec.h"
#include "port_internal.h"

namespace os_cpu_impl {

namespace {

std::atomic<int> g_switch_waiters{0}; // interrupt passes waiting for a requested switch

// With the processor held, decide once more from the ready list: the pair
// OSTCBHighRdy/OSPrioHighRdy may come from two decisions (an interrupt
// between the request and this pass re-runs OS_SchedNew against the old
// OSPrioCur and may leave OSPrioHighRdy changed and OSTCBHighRdy not), and
// both must name the same, highest ready task.
void decide_again() {
    OS_SchedNew();
    OSTCBHighRdy = OSTCBPrioTbl[OSPrioHighRdy];
    OSTaskSwHook();
    OS_REC(OSRecSwitch(OSTCBCur, OSTCBHighRdy));
}

// The requested switch is being carried out: an interrupt pass that waits
// for it may go on.
void end_pending_switch() {
    g_switch_pending.store(0);
    if (g_switch_waiters.load() != 0) {
        futex_wake(&g_switch_pending, INT_MAX);
    }
}

// The high-ready task becomes the current one; its thread, which the pass
// continues. out, the thread of the task that ran, is marked suspended.
PortThread *make_current(unsigned tid, PortThread *out) {
    DBGPRINT(1u, "*** OSScheduleThread from %2u to %2u  PID=%u  TID=%u\n", OSPrioCur, OSPrioHighRdy,
             tid, tid);
    OSTCBCur = OSTCBHighRdy;
    OSPrioCur = OSPrioHighRdy;
    PortThread *in = thread_of(OSTCBCur);
    if (in == nullptr) {
        die("switch", " to a task without a thread");
    }
    if (out != nullptr && out != in) {
        DBGPRINT(1u, "--- Sending signal SIGSTOP to PID=%u\n",
                 static_cast<unsigned>(out->tid.load()));
        taskSuspended[out->prio] = 1;
    }
    return in;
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
        // The one owner, and a task held outside its critical sections.
        PORT_CHECK(g_active.load() == kNone, "an interrupt taken while a task owns the processor");
        PORT_CHECK(virtualInterruptFlag == 1u, "an interrupt taken inside a critical section");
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

} // namespace

// A pass that makes no switch gives the processor back to the thread that
// had it.
void give_back() {
    PortThread *h = home();
    if (h != nullptr) {
        release(h);
    }
}

// One pass of the schedule thread: with the processor held, carry out the
// pending switch (or give the processor back if there is none).
void schedule_pass(unsigned tid) {
    if (g_switch_pending.load() == 0) {
        give_back();
        return;
    }
    PORT_CHECK(g_active.load() == kNone, "a switch while a task owns the processor");
    PORT_CHECK(virtualInterruptFlag == 1u, "a switch inside a critical section");
    decide_again();
    EnterCriticalSection(&criticalSection);
    end_pending_switch();
    PortThread *out = g_cur;
    PortThread *in = make_current(tid, out);
    if (virtualInterruptFlag == 0u) {
        OSEnableInterruptFlag();
    }
    if (out != in) {
        taskSuspended[in->prio] = 0;
        OSLog(OSPrioCur);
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

// Take the processor once (the running task is held, after its critical
// section if it is in one), service the pending lines, give it back unless a
// switch is now due.
void interrupt_pass(unsigned tid) {
    service_lock();
    wait_for_pending_switch();
    acquire_cpu();
    service_lines(tid);
    if (g_switch_pending.load() == 0) {
        give_back();
    }
    service_unlock();
}

} // namespace os_cpu_impl
