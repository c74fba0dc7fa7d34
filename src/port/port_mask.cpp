/*
 * port_mask.cpp - a thread's signal mask in and after critical sections.
 *
 * A critical section blocks the interrupt signals in the thread that enters
 * it and unblocks them when it leaves; the interrupt and schedule threads
 * keep them blocked for good and are left alone. Each thread knows whether
 * the port has them blocked in its mask (PortThread::masked).
 *
 * After a switch. A task that asked for a switch (OSCtxSw) is continued with
 * the flag at 1: the schedule thread hands the processor over with
 * interrupts enabled. Its leave after the switch finds the flag at 1 and
 * still unblocks what its disable blocked, so that the task goes back to its
 * application with the mask it had before the switch: whatever it starts or
 * calls then (a child, a thread, a raw clone, a library loaded with dlopen,
 * its own look at its mask) sees no interrupt signal blocked.
 *
 * One exception, which saves a block and an unblock in every wait: a task
 * that switched away waiting for an event (a pend bit in its status as it
 * asked for the switch) comes back into the wait service, which enters a
 * critical section at once to read how the wait ended. Its leave keeps the
 * mask blocked for that section (kept), whose disable then has nothing to
 * block and whose leave unblocks as every leave does. No application code
 * runs in between.
 *
 * Held through the hold signal's handler (a debugger traced the program at
 * OSInit), a task blocks the hold signal in its critical sections too, and
 * a handler that ran while it waited inside OSCtxSw may have changed its
 * record: the same leave unblocks whatever it finds, and keeps nothing.
 */
#include "port_internal.h"

namespace os_cpu_impl {

void note_waiting(PortThread *self) {
    self->kept = (OSTCBTbl[self->id].OSTCBStat & OS_STAT_PEND_ANY) != 0u && self->masked &&
                 !g_hold_by_signal;
}

void leave_after_switch(PortThread *self) {
    if (!self->kept && (self->masked || g_hold_by_signal)) {
        unblock_critical(self);
    }
    leave_busy(self);
}

} // namespace os_cpu_impl
