/*
 * os_sem.cpp - counting semaphores.
 *
 * A semaphore is an event block whose OSEventCnt is the count. Invariant:
 * while any task waits the count is 0, because a pend takes a unit whenever
 * one is there and a post with waiters hands its unit straight to the
 * highest-priority waiter instead of raising the count.
 */
#include "orvalk.h"
#include "os_event_impl.h"
#include "os_internal.h"

namespace os_sem_impl {

inline bool is_sem(const OS_EVENT *pevent) noexcept {
    return pevent->OSEventType == OS_EVENT_TYPE_SEM;
}

} // namespace os_sem_impl

OS_EVENT *OSSemCreate(INT16U cnt) {
    if (OSIntNesting > 0u) {
        return nullptr;
    }
    OS_EVENT *pevent = os_event_impl::take_block();
    if (pevent == nullptr) {
        return nullptr;
    }
    return os_event_impl::init_block(pevent, OS_EVENT_TYPE_SEM, cnt, nullptr);
}

INT16U OSSemAccept(OS_EVENT *pevent) {
    if (pevent == nullptr || !os_sem_impl::is_sem(pevent)) {
        return 0u;
    }
    orvalk::enter();
    const INT16U cnt = pevent->OSEventCnt;
    if (cnt > 0u) {
        pevent->OSEventCnt = static_cast<INT16U>(cnt - 1u);
    }
    orvalk::leave();
    return cnt;
}

void OSSemPend(OS_EVENT *pevent, INT16U timeout, INT8U *err) {
    if (err == nullptr) {
        return;
    }
    if (!os_event_impl::pend_checks_ok(pevent, OS_EVENT_TYPE_SEM, err)) {
        return;
    }
    orvalk::Critical cs;
    if (pevent->OSEventCnt > 0u) {
        pevent->OSEventCnt = static_cast<INT16U>(pevent->OSEventCnt - 1u);
        *err = OS_ERR_NONE;
        return;
    }
    // A post hands its unit over directly; the count is not touched again.
    *err = os_event_impl::wait_and_switch(cs, pevent, OS_STAT_SEM, timeout, nullptr);
}

INT8U OSSemPendAbort(OS_EVENT *pevent, INT8U opt, INT8U *err) {
    if (err == nullptr) {
        return 0u;
    }
    if (!os_event_impl::abort_checks_ok(pevent, OS_EVENT_TYPE_SEM, err)) {
        return 0u;
    }
    return os_event_impl::pend_abort(pevent, opt, OS_STAT_SEM, err);
}

INT8U OSSemPost(OS_EVENT *pevent) {
    if (pevent == nullptr) {
        return OS_ERR_PEVENT_NULL;
    }
    if (!os_sem_impl::is_sem(pevent)) {
        return OS_ERR_EVENT_TYPE;
    }
    orvalk::Critical cs;
    if (pevent->OSEventGrp != 0u) {
        OS_ASSERT(pevent->OSEventCnt == 0u, "a semaphore with waiters has count 0");
        (void)OS_EventTaskRdy(pevent, nullptr, OS_STAT_SEM, OS_STAT_PEND_OK);
        cs.leave();
        OS_Sched();
        return OS_ERR_NONE;
    }
    if (pevent->OSEventCnt == 65535u) {
        return OS_ERR_SEM_OVF;
    }
    pevent->OSEventCnt = static_cast<INT16U>(pevent->OSEventCnt + 1u);
    return OS_ERR_NONE;
}

void OSSemSet(OS_EVENT *pevent, INT16U cnt, INT8U *err) {
    if (err == nullptr) {
        return;
    }
    if (pevent == nullptr) {
        *err = OS_ERR_PEVENT_NULL;
        return;
    }
    if (!os_sem_impl::is_sem(pevent)) {
        *err = OS_ERR_EVENT_TYPE;
        return;
    }
    orvalk::Critical cs;
    // Setting a count never readies anyone, so it is refused while tasks wait
    // rather than leaving them waiting on a non-zero count.
    if (pevent->OSEventCnt == 0u && pevent->OSEventGrp != 0u) {
        *err = OS_ERR_TASK_WAITING;
        return;
    }
    pevent->OSEventCnt = cnt;
    *err = OS_ERR_NONE;
}

INT8U OSSemQuery(OS_EVENT *pevent, OS_SEM_DATA *p_sem_data) {
    if (pevent == nullptr) {
        return OS_ERR_PEVENT_NULL;
    }
    if (p_sem_data == nullptr) {
        return OS_ERR_PDATA_NULL;
    }
    if (!os_sem_impl::is_sem(pevent)) {
        return OS_ERR_EVENT_TYPE;
    }
    orvalk::enter();
    os_event_impl::copy_wait_list(pevent, p_sem_data->OSEventTbl, &p_sem_data->OSEventGrp);
    p_sem_data->OSCnt = pevent->OSEventCnt;
    orvalk::leave();
    return OS_ERR_NONE;
}

OS_EVENT *OSSemDel(OS_EVENT *pevent, INT8U opt, INT8U *err) {
    if (err == nullptr) {
        return pevent;
    }
    if (!os_event_impl::del_checks_ok(pevent, OS_EVENT_TYPE_SEM, err)) {
        return pevent;
    }
    return os_event_impl::del(pevent, opt, OS_STAT_SEM, err, nullptr);
}
