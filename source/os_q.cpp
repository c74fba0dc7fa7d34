/*
 * os_q.cpp - message queues.
 *
 * A queue is an event control block whose OSEventPtr names an OS_Q record: a
 * ring buffer of message pointers over a slot array the creator supplies.
 * The kernel never copies a message; only the pointer travels.
 */
#include "orvalk.h"
#include "os_event_impl.h"
#include "os_internal.h"

OS_Q OSQTbl[OS_MAX_QS];
OS_Q *OSQFreeList;

void OS_QInit(void) {
    OS_MemClr(reinterpret_cast<INT8U *>(OSQTbl), static_cast<INT16U>(sizeof(OSQTbl)));
    for (INT16U i = 0u; i + 1u < OS_MAX_QS; ++i) {
        OSQTbl[i].OSQPtr = &OSQTbl[i + 1u];
    }
    OSQTbl[OS_MAX_QS - 1u].OSQPtr = nullptr;
    OSQFreeList = &OSQTbl[0];
}

namespace os_q_impl {

inline OS_Q *q_of(const OS_EVENT *pevent) noexcept {
    return static_cast<OS_Q *>(pevent->OSEventPtr);
}

// The three ring-buffer moves; pre: interrupts disabled.
inline void store_back(OS_Q *pq, void *msg) noexcept {
    OS_ASSERT_CRITICAL();
    OS_ASSERT(pq->OSQEntries < pq->OSQSize, "a store has a free slot");
    *pq->OSQIn++ = msg;
    pq->OSQEntries = static_cast<INT16U>(pq->OSQEntries + 1u);
    if (pq->OSQIn == pq->OSQEnd) {
        pq->OSQIn = pq->OSQStart;
    }
}

inline void store_front(OS_Q *pq, void *msg) noexcept {
    OS_ASSERT_CRITICAL();
    OS_ASSERT(pq->OSQEntries < pq->OSQSize, "a store has a free slot");
    if (pq->OSQOut == pq->OSQStart) {
        pq->OSQOut = pq->OSQEnd;
    }
    *--pq->OSQOut = msg;
    pq->OSQEntries = static_cast<INT16U>(pq->OSQEntries + 1u);
}

inline void *take(OS_Q *pq) noexcept {
    OS_ASSERT_CRITICAL();
    OS_ASSERT(pq->OSQEntries > 0u, "a take has a message");
    void *msg = *pq->OSQOut++;
    pq->OSQEntries = static_cast<INT16U>(pq->OSQEntries - 1u);
    if (pq->OSQOut == pq->OSQEnd) {
        pq->OSQOut = pq->OSQStart;
    }
    return msg;
}

// The checks every post variant, flush and query share (after the query's
// own null-record check, which comes between these two).
inline INT8U post_checks(const OS_EVENT *pevent) noexcept {
    if (pevent == nullptr) {
        return OS_ERR_PEVENT_NULL;
    }
    if (pevent->OSEventType != OS_EVENT_TYPE_Q) {
        return OS_ERR_EVENT_TYPE;
    }
    return OS_ERR_NONE;
}

// The post of every variant once checked. With waiters the message goes
// straight to them and never into the buffer, whatever the front bit says.
inline INT8U post(OS_EVENT *pevent, void *msg, INT8U opt) noexcept {
    orvalk::Critical cs;
    if (pevent->OSEventGrp != 0u) {
        (void)os_event_impl::ready_waiters(pevent, msg, OS_STAT_Q, OS_STAT_PEND_OK,
                                           (opt & OS_POST_OPT_BROADCAST) != 0u);
        cs.leave();
        if ((opt & OS_POST_OPT_NO_SCHED) == 0u) {
            OS_Sched();
        }
        return OS_ERR_NONE;
    }
    OS_Q *pq = q_of(pevent);
    if (pq->OSQEntries >= pq->OSQSize) {
        return OS_ERR_Q_FULL;
    }
    if ((opt & OS_POST_OPT_FRONT) != 0u) {
        store_front(pq, msg);
    } else {
        store_back(pq, msg);
    }
    return OS_ERR_NONE;
}

// pre: interrupts disabled. The queue's own part of releasing its block.
inline void release(OS_EVENT *pevent) noexcept {
    OS_ASSERT_CRITICAL();
    OS_Q *pq = q_of(pevent);
    pq->OSQPtr = OSQFreeList;
    OSQFreeList = pq;
}

} // namespace os_q_impl

OS_EVENT *OSQCreate(void **start, INT16U size) {
    if (OSIntNesting > 0u) {
        return nullptr;
    }
    // No slots to store into: the first post would write through null.
    if (start == nullptr) {
        return nullptr;
    }
    OS_EVENT *pevent = os_event_impl::take_block();
    if (pevent == nullptr) {
        return nullptr;
    }
    OS_Q *pq = nullptr;
    {
        orvalk::Critical cs;
        pq = OSQFreeList;
        if (pq == nullptr) {
            // No queue record: give the event block back so that nothing stays taken.
            pevent->OSEventPtr = OSEventFreeList;
            OSEventFreeList = pevent;
            return nullptr;
        }
        OSQFreeList = pq->OSQPtr;
    }
    pq->OSQStart = start;
    pq->OSQEnd = start + size;
    pq->OSQIn = start;
    pq->OSQOut = start;
    pq->OSQSize = size;
    pq->OSQEntries = 0u;
    return os_event_impl::init_block(pevent, OS_EVENT_TYPE_Q, 0u, pq);
}

void *OSQAccept(OS_EVENT *pevent, INT8U *err) {
    if (err == nullptr) {
        return nullptr;
    }
    *err = os_q_impl::post_checks(pevent);
    if (*err != OS_ERR_NONE) {
        return nullptr;
    }
    orvalk::enter();
    OS_Q *pq = os_q_impl::q_of(pevent);
    void *msg = nullptr;
    if (pq->OSQEntries > 0u) {
        msg = os_q_impl::take(pq);
    } else {
        *err = OS_ERR_Q_EMPTY;
    }
    orvalk::leave();
    return msg;
}

void *OSQPend(OS_EVENT *pevent, INT16U timeout, INT8U *err) {
    if (err == nullptr) {
        return nullptr;
    }
    if (!os_event_impl::pend_checks_ok(pevent, OS_EVENT_TYPE_Q, err)) {
        return nullptr;
    }
    orvalk::Critical cs;
    OS_Q *pq = os_q_impl::q_of(pevent);
    if (pq->OSQEntries > 0u) {
        *err = OS_ERR_NONE;
        return os_q_impl::take(pq);
    }
    void *msg = nullptr;
    *err = os_event_impl::wait_and_switch(cs, pevent, OS_STAT_Q, timeout, &msg);
    return msg;
}

INT8U OSQPendAbort(OS_EVENT *pevent, INT8U opt, INT8U *err) {
    if (err == nullptr) {
        return 0u;
    }
    if (!os_event_impl::abort_checks_ok(pevent, OS_EVENT_TYPE_Q, err)) {
        return 0u;
    }
    return os_event_impl::pend_abort(pevent, opt, OS_STAT_Q, err);
}

INT8U OSQPost(OS_EVENT *pevent, void *msg) {
    const INT8U err = os_q_impl::post_checks(pevent);
    return err != OS_ERR_NONE ? err : os_q_impl::post(pevent, msg, OS_POST_OPT_NONE);
}

INT8U OSQPostFront(OS_EVENT *pevent, void *msg) {
    const INT8U err = os_q_impl::post_checks(pevent);
    return err != OS_ERR_NONE ? err : os_q_impl::post(pevent, msg, OS_POST_OPT_FRONT);
}

INT8U OSQPostOpt(OS_EVENT *pevent, void *msg, INT8U opt) {
    const INT8U err = os_q_impl::post_checks(pevent);
    return err != OS_ERR_NONE ? err : os_q_impl::post(pevent, msg, opt);
}

INT8U OSQFlush(OS_EVENT *pevent) {
    const INT8U err = os_q_impl::post_checks(pevent);
    if (err != OS_ERR_NONE) {
        return err;
    }
    orvalk::enter();
    OS_Q *pq = os_q_impl::q_of(pevent);
    pq->OSQIn = pq->OSQStart;
    pq->OSQOut = pq->OSQStart;
    pq->OSQEntries = 0u;
    orvalk::leave();
    return OS_ERR_NONE;
}

INT8U OSQQuery(OS_EVENT *pevent, OS_Q_DATA *p_q_data) {
    if (pevent == nullptr) {
        return OS_ERR_PEVENT_NULL;
    }
    if (p_q_data == nullptr) {
        return OS_ERR_PDATA_NULL;
    }
    if (pevent->OSEventType != OS_EVENT_TYPE_Q) {
        return OS_ERR_EVENT_TYPE;
    }
    orvalk::enter();
    const OS_Q *pq = os_q_impl::q_of(pevent);
    os_event_impl::copy_wait_list(pevent, p_q_data->OSEventTbl, &p_q_data->OSEventGrp);
    p_q_data->OSMsg = (pq->OSQEntries > 0u) ? *pq->OSQOut : nullptr;
    p_q_data->OSNMsgs = pq->OSQEntries;
    p_q_data->OSQSize = pq->OSQSize;
    orvalk::leave();
    return OS_ERR_NONE;
}

OS_EVENT *OSQDel(OS_EVENT *pevent, INT8U opt, INT8U *err) {
    if (err == nullptr) {
        return pevent;
    }
    if (!os_event_impl::del_checks_ok(pevent, OS_EVENT_TYPE_Q, err)) {
        return pevent;
    }
    return os_event_impl::del(pevent, opt, OS_STAT_Q, err, os_q_impl::release);
}
