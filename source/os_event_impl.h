/*
 * os_event_impl.h - the steps that semaphores, mailboxes, queues and mutexes
 * share: taking and releasing an event block, waiting, readying waiters,
 * aborting waits and deleting.
 *
 * Private to the event services (os_sem, os_q, os_mbox, os_mutex). Each
 * service keeps its own argument checks, in its own order, and calls these
 * only for the part that is the same for every kind. Functions marked
 * "pre: interrupts disabled" run inside the caller's critical section and
 * never schedule; the others enter and leave it themselves.
 */
#ifndef ORVALK_OS_EVENT_IMPL_H
#define ORVALK_OS_EVENT_IMPL_H

#include "orvalk.h"
#include "os_internal.h"

namespace os_event_impl {

// Takes the head of the event pool, or null when the pool is empty. The
// block is off the free list and visible to nobody, so the caller may fill
// it outside the critical section.
inline OS_EVENT *take_block() noexcept {
    orvalk::enter();
    OS_EVENT *pevent = OSEventFreeList;
    if (pevent != nullptr) {
        OSEventFreeList = static_cast<OS_EVENT *>(pevent->OSEventPtr);
    }
    orvalk::leave();
    return pevent;
}

// Gives a freshly taken block its kind and an empty wait list.
inline OS_EVENT *init_block(OS_EVENT *pevent, INT8U type, INT16U cnt, void *ptr) noexcept {
    pevent->OSEventType = type;
    pevent->OSEventCnt = cnt;
    pevent->OSEventPtr = ptr;
    orvalk::name_reset(pevent->OSEventName);
    OS_EventWaitListInit(pevent);
    return pevent;
}

// pre: interrupts disabled. Pushes a block back on the head of the pool,
// so that it is the next one handed out. The name is reset by the caller
// first, since a kind's own release runs between the two steps.
inline void free_block(OS_EVENT *pevent) noexcept {
    OS_ASSERT_CRITICAL();
    OS_ASSERT(pevent->OSEventGrp == 0u, "a block goes back to the pool without waiters");
    pevent->OSEventType = OS_EVENT_TYPE_UNUSED;
    pevent->OSEventPtr = OSEventFreeList;
    pevent->OSEventCnt = 0u;
    OSEventFreeList = pevent;
}

// The pend checks every event kind shares after err: null handle, wrong
// kind, interrupt level, locked scheduler, no task to wait yet (before
// OSStart), and the idle task as the caller. True when the pend may go on.
inline bool pend_checks_ok(const OS_EVENT *pevent, INT8U type, INT8U *err) noexcept {
    if (pevent == nullptr) {
        *err = OS_ERR_PEVENT_NULL;
    } else if (pevent->OSEventType != type) {
        *err = OS_ERR_EVENT_TYPE;
    } else if (OSIntNesting > 0u) {
        *err = OS_ERR_PEND_ISR;
    } else if (OSLockNesting > 0u) {
        *err = OS_ERR_PEND_LOCKED;
    } else if (orvalk::no_caller_yet()) {
        *err = OS_ERR_NOT_STARTED;
    } else if (orvalk::caller_is_idle()) {
        *err = OS_ERR_PEND_IDLE;
    } else {
        return true;
    }
    return false;
}

// The checks of delete: null handle, wrong kind, interrupt level.
inline bool del_checks_ok(const OS_EVENT *pevent, INT8U type, INT8U *err) noexcept {
    if (pevent == nullptr) {
        *err = OS_ERR_PEVENT_NULL;
    } else if (pevent->OSEventType != type) {
        *err = OS_ERR_EVENT_TYPE;
    } else if (OSIntNesting > 0u) {
        *err = OS_ERR_DEL_ISR;
    } else {
        return true;
    }
    return false;
}

// pre: inside the caller's critical section cs, and the object cannot
// satisfy the caller. Puts the running task on the wait list, leaves cs,
// switches away, and on return reads how the wait ended in a critical
// section of its own. The message handed over by a post (null for
// semaphores, mutexes and deletes) goes to *msg.
inline INT8U wait_and_switch(orvalk::Critical &cs, OS_EVENT *pevent, INT8U stat_bit, INT16U timeout,
                             void **msg) noexcept {
    OS_ASSERT_CRITICAL();
    OS_ASSERT(OSTCBCur->OSTCBPrio != OS_TASK_IDLE_PRIO, "the idle task never waits");
    OS_TCB *cur = OSTCBCur;
    cur->OSTCBStat = static_cast<INT8U>(cur->OSTCBStat | stat_bit);
    cur->OSTCBStatPend = OS_STAT_PEND_OK;
    cur->OSTCBDly = timeout;
    OS_EventTaskWait(pevent);
    cs.leave();
    OS_Sched();

    // Whatever ended the wait (post, abort, timeout, delete) left its outcome
    // in the task's record while we were away.
    orvalk::enter();
    INT8U err = OS_ERR_NONE;
    void *received = nullptr;
    const INT8U pend = cur->OSTCBStatPend;
    if (pend == OS_STAT_PEND_OK) {
        received = cur->OSTCBMsg;
        cur->OSTCBMsg = nullptr;
        cur->OSTCBStat = OS_STAT_RDY;
        cur->OSTCBEventPtr = nullptr;
    } else {
        // A timed-out task is still on the wait list; an aborted one is not,
        // and taking it off again changes nothing.
        OS_EventTOAbort(pevent);
        err = (pend == OS_STAT_PEND_ABORT) ? OS_ERR_PEND_ABORT : OS_ERR_TIMEOUT;
    }
    OS_REC(OS_RecEvent(OS_REC_PEND_END, cur, pevent, err));
    orvalk::leave();
    if (msg != nullptr) {
        *msg = received;
    }
    return err;
}

// pre: interrupts disabled, OSEventGrp non-zero. Readies the highest waiter,
// or every waiter when `all`; returns how many were readied.
inline INT8U ready_waiters(OS_EVENT *pevent, void *msg, INT8U stat_bit, INT8U pend_stat,
                           bool all) noexcept {
    OS_ASSERT_CRITICAL();
    OS_ASSERT(pevent->OSEventGrp != 0u, "there is a waiter to ready");
    INT8U n = 0u;
    do {
        (void)OS_EventTaskRdy(pevent, msg, stat_bit, pend_stat);
        ++n;
    } while (all && pevent->OSEventGrp != 0u);
    return n;
}

// The pend-abort protocol after the checks (err, null handle, wrong kind
// are the caller's). Returns the number of waits aborted.
inline INT8U pend_abort(OS_EVENT *pevent, INT8U opt, INT8U stat_bit, INT8U *err) noexcept {
    orvalk::Critical cs;
    if (pevent->OSEventGrp == 0u) {
        *err = OS_ERR_NONE;
        return 0u;
    }
    const INT8U n =
        ready_waiters(pevent, nullptr, stat_bit, OS_STAT_PEND_ABORT, opt == OS_PEND_OPT_BROADCAST);
    cs.leave();
    OS_Sched();
    *err = OS_ERR_PEND_ABORT;
    return n;
}

// The checks a pend abort shares after err. True when it may go on.
inline bool abort_checks_ok(const OS_EVENT *pevent, INT8U type, INT8U *err) noexcept {
    if (pevent == nullptr) {
        *err = OS_ERR_PEVENT_NULL;
    } else if (pevent->OSEventType != type) {
        *err = OS_ERR_EVENT_TYPE;
    } else {
        return true;
    }
    return false;
}

// A kind's own part of releasing a block (pre: interrupts disabled); runs
// after the name is reset and before the block returns to the pool.
using ReleaseFn = void (*)(OS_EVENT *pevent);

// pre: interrupts disabled.
inline void release_block(OS_EVENT *pevent, ReleaseFn release) noexcept {
    OS_ASSERT_CRITICAL();
    orvalk::name_reset(pevent->OSEventName);
    if (release != nullptr) {
        release(pevent);
    }
    free_block(pevent);
}

// The delete protocol after the checks; `release` (may be null) is the
// kind's own release step.
inline OS_EVENT *del(OS_EVENT *pevent, INT8U opt, INT8U stat_bit, INT8U *err,
                     ReleaseFn release) noexcept {
    orvalk::Critical cs;
    const bool waiting = pevent->OSEventGrp != 0u;
    switch (opt) {
    case OS_DEL_NO_PEND:
        if (waiting) {
            *err = OS_ERR_TASK_WAITING;
            return pevent;
        }
        release_block(pevent, release);
        *err = OS_ERR_NONE;
        return nullptr;
    case OS_DEL_ALWAYS:
        if (waiting) {
            (void)ready_waiters(pevent, nullptr, stat_bit, OS_STAT_PEND_OK, true);
        }
        release_block(pevent, release);
        cs.leave();
        if (waiting) {
            OS_Sched();
        }
        *err = OS_ERR_NONE;
        return nullptr;
    default:
        *err = OS_ERR_INVALID_OPT;
        return pevent;
    }
}

// pre: interrupts disabled. Copies the wait list into a query result.
inline void copy_wait_list(const OS_EVENT *pevent, INT8U *tbl, INT8U *grp) noexcept {
    OS_ASSERT_CRITICAL();
    for (INT8U i = 0u; i < OS_RDY_TBL_SIZE; ++i) {
        tbl[i] = pevent->OSEventTbl[i];
    }
    *grp = pevent->OSEventGrp;
}

} // namespace os_event_impl

#endif // ORVALK_OS_EVENT_IMPL_H
