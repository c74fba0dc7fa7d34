/*
 * os_mutex.cpp - mutual-exclusion semaphores with priority inheritance.
 *
 * A mutex is an event block whose OSEventPtr names the owner and whose
 * OSEventCnt packs two priorities: the high byte is the inheritance priority
 * (PIP), fixed at creation; the low byte is the owner's own priority, 0xFF
 * while the mutex is free.
 *
 * The PIP is reserved in OSTCBPrioTbl for the mutex's whole life: the entry
 * holds OS_TCB_RESERVED, or the owner itself while the owner runs raised,
 * so no task can be created there and no second mutex can claim it.
 *
 * A raised owner always comes back to its own priority wherever it is when
 * that happens: in the ready list, on another event's wait list, or in
 * neither (delayed or suspended). move_to_prio() is the one place that
 * knows all three; the raise in OSMutexPend and the restore in OSMutexDel
 * both go through it.
 *
 * Known limitation: one owner holding several mutexes is restored by the
 * post of the mutex it was raised for, not by the last one it releases.
 */
#include "orvalk.h"
#include "os_event_impl.h"
#include "os_internal.h"

namespace os_mutex_impl {

constexpr INT16U kFree = 0x00FFu;

inline bool is_mutex(const OS_EVENT *pevent) noexcept {
    return pevent->OSEventType == OS_EVENT_TYPE_MUTEX;
}
inline INT8U pip_of(const OS_EVENT *pevent) noexcept {
    return static_cast<INT8U>(pevent->OSEventCnt >> 8u);
}
inline INT8U owner_prio_of(const OS_EVENT *pevent) noexcept {
    return static_cast<INT8U>(pevent->OSEventCnt & 0xFFu);
}
inline void set_owner_prio(OS_EVENT *pevent, INT8U prio) noexcept {
    pevent->OSEventCnt = static_cast<INT16U>((pevent->OSEventCnt & 0xFF00u) | prio);
}

// pre: interrupts disabled. Gives ptcb the priority prio and moves every
// bit that names it: its ready-list bit if it is ready, and its bit in the
// event it waits on if it has one. A task whose wait timed out is ready and
// still on that wait list until it runs, so both can apply at once.
// OSTCBPrioTbl[prio] then names the task; the entry left behind is the
// caller's business.
inline void move_to_prio(OS_TCB *ptcb, INT8U prio) noexcept {
    OS_ASSERT_CRITICAL();
    OS_EVENT *pevent = ptcb->OSTCBEventPtr;
    const bool on_wait_list =
        pevent != nullptr && (pevent->OSEventTbl[ptcb->OSTCBY] & ptcb->OSTCBBitX) != 0u;
    if (on_wait_list) {
        orvalk::wait_remove(pevent, ptcb);
    }
    if (orvalk::rdy_contains(ptcb)) {
        OSMutex_RdyAtPrio(ptcb, prio);
    } else {
        orvalk::set_prio(ptcb, prio);
        OSTCBPrioTbl[prio] = ptcb;
    }
    if (on_wait_list) {
        orvalk::wait_insert(pevent, ptcb);
    }
}

// pre: interrupts disabled, the mutex free. The caller becomes the owner at
// its present priority; a caller at or above the PIP is told so, though it
// owns the mutex all the same.
inline INT8U take(OS_EVENT *pevent) noexcept {
    OS_ASSERT_CRITICAL();
    OS_ASSERT(owner_prio_of(pevent) == 0xFFu && pevent->OSEventPtr == nullptr, "the mutex is free");
    const INT8U pip = pip_of(pevent);
    set_owner_prio(pevent, OSTCBCur->OSTCBPrio);
    pevent->OSEventPtr = OSTCBCur;
    return (OSTCBCur->OSTCBPrio <= pip) ? OS_ERR_PIP_LOWER : OS_ERR_NONE;
}

// pre: interrupts disabled. The mutex's own part of its release: an owner
// still raised (the waiter that raised it timed out, or the delete readied
// the waiters) goes back to its own priority before the PIP is given up, so
// that no task is left running at a priority nobody holds.
inline void release(OS_EVENT *pevent) noexcept {
    OS_ASSERT_CRITICAL();
    const INT8U pip = pip_of(pevent);
    auto *owner = static_cast<OS_TCB *>(pevent->OSEventPtr);
    if (owner != nullptr && owner->OSTCBPrio == pip) {
        move_to_prio(owner, owner_prio_of(pevent));
    }
    OSTCBPrioTbl[pip] = nullptr;
}

} // namespace os_mutex_impl

bool orvalk::owns_mutex(const OS_TCB *ptcb) noexcept {
    OS_ASSERT_CRITICAL();
    for (const OS_EVENT &e : OSEventTbl) {
        if (e.OSEventType == OS_EVENT_TYPE_MUTEX && e.OSEventPtr == ptcb) {
            return true;
        }
    }
    return false;
}

OS_EVENT *OSMutexCreate(INT8U prio, INT8U *err) {
    if (err == nullptr) {
        return nullptr;
    }
    if (prio >= OS_LOWEST_PRIO) {
        *err = OS_ERR_PRIO_INVALID;
        return nullptr;
    }
    if (OSIntNesting > 0u) {
        *err = OS_ERR_CREATE_ISR;
        return nullptr;
    }
    OS_EVENT *pevent = nullptr;
    {
        orvalk::Critical cs;
        if (OSTCBPrioTbl[prio] != nullptr) {
            *err = OS_ERR_PRIO_EXIST;
            return nullptr;
        }
        pevent = OSEventFreeList;
        if (pevent == nullptr) {
            *err = OS_ERR_PEVENT_NULL;
            return nullptr;
        }
        OSTCBPrioTbl[prio] = OS_TCB_RESERVED;
        OSEventFreeList = static_cast<OS_EVENT *>(pevent->OSEventPtr);
    }
    os_event_impl::init_block(pevent, OS_EVENT_TYPE_MUTEX,
                              static_cast<INT16U>((prio << 8u) | os_mutex_impl::kFree), nullptr);
    *err = OS_ERR_NONE;
    return pevent;
}

INT8U OSMutexAccept(OS_EVENT *pevent, INT8U *err) {
    if (err == nullptr) {
        return 0u;
    }
    if (pevent == nullptr) {
        *err = OS_ERR_PEVENT_NULL;
        return 0u;
    }
    if (!os_mutex_impl::is_mutex(pevent)) {
        *err = OS_ERR_EVENT_TYPE;
        return 0u;
    }
    if (OSIntNesting > 0u) {
        *err = OS_ERR_PEND_ISR;
        return 0u;
    }
    if (orvalk::no_caller_yet()) {
        *err = OS_ERR_NOT_STARTED; // there is no task to own it
        return 0u;
    }
    orvalk::Critical cs;
    if (os_mutex_impl::owner_prio_of(pevent) == 0xFFu) {
        *err = os_mutex_impl::take(pevent);
        return 1u;
    }
    // Owned, also when the caller itself is the owner: nothing is taken.
    *err = OS_ERR_NONE;
    return 0u;
}

void OSMutexPend(OS_EVENT *pevent, INT16U timeout, INT8U *err) {
    if (err == nullptr) {
        return;
    }
    if (!os_event_impl::pend_checks_ok(pevent, OS_EVENT_TYPE_MUTEX, err)) {
        return;
    }
    orvalk::Critical cs;
    const INT8U pip = os_mutex_impl::pip_of(pevent);
    if (os_mutex_impl::owner_prio_of(pevent) == 0xFFu) {
        *err = os_mutex_impl::take(pevent);
        return;
    }
    auto *owner = static_cast<OS_TCB *>(pevent->OSEventPtr);
    if (owner == OSTCBCur) {
        // The owner waiting for its own mutex would wait for itself, for ever
        // when no timeout is given. It is told at once what a timed wait
        // would eventually have told it, and keeps the mutex.
        *err = OS_ERR_TIMEOUT;
        return;
    }
    const INT8U mprio = os_mutex_impl::owner_prio_of(pevent);
    if (owner->OSTCBPrio > pip && OSTCBCur->OSTCBPrio < mprio) {
        os_mutex_impl::move_to_prio(owner, pip);
    }
    // A timeout leaves a raise in place: the owner stays at the PIP until it
    // posts.
    *err = os_event_impl::wait_and_switch(cs, pevent, OS_STAT_MUTEX, timeout, nullptr);
}

INT8U OSMutexPost(OS_EVENT *pevent) {
    if (OSIntNesting > 0u) {
        return OS_ERR_POST_ISR;
    }
    if (pevent == nullptr) {
        return OS_ERR_PEVENT_NULL;
    }
    if (!os_mutex_impl::is_mutex(pevent)) {
        return OS_ERR_EVENT_TYPE;
    }
    orvalk::Critical cs;
    const INT8U pip = os_mutex_impl::pip_of(pevent);
    const INT8U prio = os_mutex_impl::owner_prio_of(pevent);
    if (pevent->OSEventPtr != OSTCBCur) {
        return OS_ERR_NOT_MUTEX_OWNER;
    }
    // Before OSStart a free mutex's null owner equals the null OSTCBCur.
    if (orvalk::no_caller_yet()) {
        return OS_ERR_NOT_STARTED;
    }
    OS_ASSERT(OSTCBPrioTbl[pip] == OS_TCB_RESERVED || OSTCBPrioTbl[pip] == OSTCBCur,
              "the PIP stays reserved, or held by the raised owner, while the mutex lives");
    if (OSTCBCur->OSTCBPrio == pip) {
        OSMutex_RdyAtPrio(OSTCBCur, prio);
    }
    OSTCBPrioTbl[pip] = OS_TCB_RESERVED;
    if (pevent->OSEventGrp != 0u) {
        const INT8U newprio = OS_EventTaskRdy(pevent, nullptr, OS_STAT_MUTEX, OS_STAT_PEND_OK);
        os_mutex_impl::set_owner_prio(pevent, newprio);
        pevent->OSEventPtr = OSTCBPrioTbl[newprio];
        cs.leave();
        OS_Sched();
        return (newprio <= pip) ? OS_ERR_PIP_LOWER : OS_ERR_NONE;
    }
    os_mutex_impl::set_owner_prio(pevent, 0xFFu);
    pevent->OSEventPtr = nullptr;
    return OS_ERR_NONE;
}

void OSMutex_RdyAtPrio(OS_TCB *ptcb, INT8U prio) {
    OS_ASSERT(orvalk::rdy_contains(ptcb), "moves a task that is ready");
    orvalk::rdy_remove(ptcb);
    orvalk::set_prio(ptcb, prio);
    orvalk::rdy_insert(ptcb);
    OSTCBPrioTbl[prio] = ptcb;
}

INT8U OSMutexQuery(OS_EVENT *pevent, OS_MUTEX_DATA *p_mutex_data) {
    if (OSIntNesting > 0u) {
        return OS_ERR_QUERY_ISR;
    }
    if (pevent == nullptr) {
        return OS_ERR_PEVENT_NULL;
    }
    if (p_mutex_data == nullptr) {
        return OS_ERR_PDATA_NULL;
    }
    if (!os_mutex_impl::is_mutex(pevent)) {
        return OS_ERR_EVENT_TYPE;
    }
    orvalk::enter();
    p_mutex_data->OSMutexPIP = os_mutex_impl::pip_of(pevent);
    p_mutex_data->OSOwnerPrio = os_mutex_impl::owner_prio_of(pevent);
    p_mutex_data->OSValue = (p_mutex_data->OSOwnerPrio == 0xFFu) ? 1u : 0u;
    os_event_impl::copy_wait_list(pevent, p_mutex_data->OSEventTbl, &p_mutex_data->OSEventGrp);
    orvalk::leave();
    return OS_ERR_NONE;
}

OS_EVENT *OSMutexDel(OS_EVENT *pevent, INT8U opt, INT8U *err) {
    if (err == nullptr) {
        return pevent;
    }
    if (!os_event_impl::del_checks_ok(pevent, OS_EVENT_TYPE_MUTEX, err)) {
        return pevent;
    }
    return os_event_impl::del(pevent, opt, OS_STAT_MUTEX, err, os_mutex_impl::release);
}
