/*
 * os_mbox.cpp - mailboxes.
 *
 * A mailbox is an event block whose OSEventPtr is the one message it holds,
 * null meaning empty; that is why a null message can never be posted.
 * Invariant: while any task waits the mailbox is empty, since a post with
 * waiters hands its message straight to them.
 */
#include "orvalk.h"
#include "os_event_impl.h"
#include "os_internal.h"

namespace os_mbox_impl {

inline bool is_mbox(const OS_EVENT *pevent) noexcept {
    return pevent->OSEventType == OS_EVENT_TYPE_MBOX;
}

// The post of both variants once checked; only the broadcast and
// no-schedule bits of opt mean anything to a mailbox.
inline INT8U post(OS_EVENT *pevent, void *msg, INT8U opt) noexcept {
    if (pevent == nullptr) {
        return OS_ERR_PEVENT_NULL;
    }
    if (msg == nullptr) {
        return OS_ERR_PMSG_NULL;
    }
    if (!is_mbox(pevent)) {
        return OS_ERR_EVENT_TYPE;
    }
    orvalk::Critical cs;
    if (pevent->OSEventGrp != 0u) {
        OS_ASSERT(pevent->OSEventPtr == nullptr, "a mailbox with waiters is empty");
        (void)os_event_impl::ready_waiters(pevent, msg, OS_STAT_MBOX, OS_STAT_PEND_OK,
                                           (opt & OS_POST_OPT_BROADCAST) != 0u);
        cs.leave();
        if ((opt & OS_POST_OPT_NO_SCHED) == 0u) {
            OS_Sched();
        }
        return OS_ERR_NONE;
    }
    if (pevent->OSEventPtr != nullptr) {
        return OS_ERR_MBOX_FULL;
    }
    pevent->OSEventPtr = msg;
    return OS_ERR_NONE;
}

} // namespace os_mbox_impl

OS_EVENT *OSMboxCreate(void *msg) {
    if (OSIntNesting > 0u) {
        return nullptr;
    }
    OS_EVENT *pevent = os_event_impl::take_block();
    if (pevent == nullptr) {
        return nullptr;
    }
    return os_event_impl::init_block(pevent, OS_EVENT_TYPE_MBOX, 0u, msg);
}

void *OSMboxAccept(OS_EVENT *pevent) {
    if (pevent == nullptr || !os_mbox_impl::is_mbox(pevent)) {
        return nullptr;
    }
    orvalk::enter();
    void *msg = pevent->OSEventPtr;
    pevent->OSEventPtr = nullptr;
    orvalk::leave();
    return msg;
}

void *OSMboxPend(OS_EVENT *pevent, INT16U timeout, INT8U *err) {
    if (err == nullptr) {
        return nullptr;
    }
    if (!os_event_impl::pend_checks_ok(pevent, OS_EVENT_TYPE_MBOX, err)) {
        return nullptr;
    }
    orvalk::Critical cs;
    void *msg = pevent->OSEventPtr;
    if (msg != nullptr) {
        pevent->OSEventPtr = nullptr;
        *err = OS_ERR_NONE;
        return msg;
    }
    *err = os_event_impl::wait_and_switch(cs, pevent, OS_STAT_MBOX, timeout, &msg);
    return msg;
}

INT8U OSMboxPendAbort(OS_EVENT *pevent, INT8U opt, INT8U *err) {
    if (err == nullptr) {
        return 0u;
    }
    if (!os_event_impl::abort_checks_ok(pevent, OS_EVENT_TYPE_MBOX, err)) {
        return 0u;
    }
    return os_event_impl::pend_abort(pevent, opt, OS_STAT_MBOX, err);
}

INT8U OSMboxPost(OS_EVENT *pevent, void *msg) {
    return os_mbox_impl::post(pevent, msg, OS_POST_OPT_NONE);
}

INT8U OSMboxPostOpt(OS_EVENT *pevent, void *msg, INT8U opt) {
    return os_mbox_impl::post(pevent, msg, opt);
}

INT8U OSMboxQuery(OS_EVENT *pevent, OS_MBOX_DATA *p_mbox_data) {
    if (pevent == nullptr) {
        return OS_ERR_PEVENT_NULL;
    }
    if (p_mbox_data == nullptr) {
        return OS_ERR_PDATA_NULL;
    }
    if (!os_mbox_impl::is_mbox(pevent)) {
        return OS_ERR_EVENT_TYPE;
    }
    orvalk::enter();
    os_event_impl::copy_wait_list(pevent, p_mbox_data->OSEventTbl, &p_mbox_data->OSEventGrp);
    p_mbox_data->OSMsg = pevent->OSEventPtr;
    orvalk::leave();
    return OS_ERR_NONE;
}

OS_EVENT *OSMboxDel(OS_EVENT *pevent, INT8U opt, INT8U *err) {
    if (err == nullptr) {
        return pevent;
    }
    if (!os_event_impl::del_checks_ok(pevent, OS_EVENT_TYPE_MBOX, err)) {
        return pevent;
    }
    // A message still held is simply dropped with the block.
    return os_event_impl::del(pevent, opt, OS_STAT_MBOX, err, nullptr);
}
