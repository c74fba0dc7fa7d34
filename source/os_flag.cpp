/*
 * os_flag.cpp - event flag groups.
 *
 * A group holds 32 flags and a doubly linked list of wait nodes. Each node
 * lives on the stack of the task that waits, so nothing is allocated; a free
 * group reuses OSFlagWaitList as its free-list link.
 */
#include "orvalk.h"
#include "os_internal.h"

OS_FLAG_GRP OSFlagTbl[OS_MAX_FLAGS];
OS_FLAG_GRP *OSFlagFreeList;

void OS_FlagInit(void) {
    OS_MemClr(reinterpret_cast<INT8U *>(OSFlagTbl), static_cast<INT16U>(sizeof(OSFlagTbl)));
    for (INT16U i = 0u; i < OS_MAX_FLAGS; ++i) {
        OS_FLAG_GRP *pgrp = &OSFlagTbl[i];
        pgrp->OSFlagType = OS_EVENT_TYPE_UNUSED;
        pgrp->OSFlagWaitList = (i + 1u < OS_MAX_FLAGS) ? &OSFlagTbl[i + 1u] : nullptr;
        orvalk::name_reset(pgrp->OSFlagName);
    }
    OSFlagFreeList = &OSFlagTbl[0];
}

namespace os_flag_impl {

inline bool is_flag(const OS_FLAG_GRP *pgrp) noexcept {
    return pgrp->OSFlagType == OS_EVENT_TYPE_FLAG;
}

// The condition test shared by accept, pend and post: the ready set of the
// requested bits against the group's bits, and whether it satisfies the
// wait type (0 to 3; the caller has refused every other value).
struct Test {
    OS_FLAGS rdy;
    bool satisfied;
};

constexpr bool is_valid_type(INT8U wait_type) noexcept { return wait_type <= OS_FLAG_WAIT_SET_ANY; }

constexpr bool is_set_type(INT8U wait_type) noexcept {
    return wait_type == OS_FLAG_WAIT_SET_ALL || wait_type == OS_FLAG_WAIT_SET_ANY;
}

constexpr Test test(OS_FLAGS requested, OS_FLAGS flags, INT8U wait_type) noexcept {
    const OS_FLAGS rdy = is_set_type(wait_type) ? (requested & flags) : (requested & ~flags);
    const bool all = wait_type == OS_FLAG_WAIT_SET_ALL || wait_type == OS_FLAG_WAIT_CLR_ALL;
    return Test{rdy, all ? rdy == requested : rdy != 0u};
}

// The consume step: the bits that satisfied a wait are put back, set again
// for the clear types and cleared for the set types.
constexpr OS_FLAGS consume(OS_FLAGS flags, OS_FLAGS rdy, INT8U wait_type) noexcept {
    return is_set_type(wait_type) ? (flags & ~rdy) : (flags | rdy);
}

static_assert(test(0x0Fu, 0x0Fu, OS_FLAG_WAIT_SET_ALL).satisfied);
static_assert(!test(0x0Fu, 0x07u, OS_FLAG_WAIT_SET_ALL).satisfied);
static_assert(test(0x0Fu, 0x07u, OS_FLAG_WAIT_CLR_ANY).rdy == 0x08u);
static_assert(!test(0u, 0xFFu, OS_FLAG_WAIT_SET_ANY).satisfied);
static_assert(test(0u, 0xFFu, OS_FLAG_WAIT_CLR_ALL).satisfied);

// pre: interrupts disabled. Puts a group back on the head of the pool.
inline void free_group(OS_FLAG_GRP *pgrp) noexcept {
    OS_ASSERT_CRITICAL();
    OS_ASSERT(pgrp->OSFlagWaitList == nullptr, "a group goes back to the pool without waiters");
    orvalk::name_reset(pgrp->OSFlagName);
    pgrp->OSFlagType = OS_EVENT_TYPE_UNUSED;
    pgrp->OSFlagWaitList = OSFlagFreeList;
    pgrp->OSFlagFlags = 0u;
    OSFlagFreeList = pgrp;
}

// The checks every flag service makes on its group, in the order all of
// them follow: the null handle, then for the services refused at interrupt
// level the level (isr_err; OS_ERR_NONE where the service is allowed there)
// and for pend the scheduler lock, then the kind. True when all pass.
static bool group_checks_ok(const OS_FLAG_GRP *pgrp, INT8U isr_err, bool refuse_locked,
                            INT8U *err) noexcept {
    if (pgrp == nullptr) {
        *err = OS_ERR_FLAG_INVALID_PGRP;
    } else if (isr_err != OS_ERR_NONE && OSIntNesting > 0u) {
        *err = isr_err;
    } else if (refuse_locked && OSLockNesting > 0u) {
        *err = OS_ERR_PEND_LOCKED;
    } else if (!is_flag(pgrp)) {
        *err = OS_ERR_EVENT_TYPE;
    } else {
        return true;
    }
    return false;
}

// The wait-type argument of accept and pend, split into the consume bit and
// one of the four wait types; any other type is refused.
struct Wait {
    INT8U type;
    bool consume;
};

static bool wait_type_ok(INT8U wait_type, Wait *wait, INT8U *err) noexcept {
    wait->consume = (wait_type & OS_FLAG_CONSUME) != 0u;
    wait->type = static_cast<INT8U>(wait_type & ~OS_FLAG_CONSUME);
    if (!is_valid_type(wait->type)) {
        *err = OS_ERR_FLAG_WAIT_TYPE;
        return false;
    }
    return true;
}

// The checks both name services share after err, in their order.
static bool name_checks_ok(const OS_FLAG_GRP *pgrp, const INT8U *pname, INT8U *err) noexcept {
    if (pgrp == nullptr) {
        *err = OS_ERR_FLAG_INVALID_PGRP;
    } else if (pname == nullptr) {
        *err = OS_ERR_PNAME_NULL;
    } else if (!is_flag(pgrp)) {
        *err = OS_ERR_EVENT_TYPE;
    } else {
        return true;
    }
    return false;
}

} // namespace os_flag_impl

OS_FLAG_GRP *OSFlagCreate(OS_FLAGS flags, INT8U *err) {
    if (err == nullptr) {
        return nullptr;
    }
    if (OSIntNesting > 0u) {
        *err = OS_ERR_CREATE_ISR;
        return nullptr;
    }
    orvalk::Critical cs;
    OS_FLAG_GRP *pgrp = OSFlagFreeList;
    if (pgrp == nullptr) {
        *err = OS_ERR_FLAG_GRP_DEPLETED;
        return nullptr;
    }
    OSFlagFreeList = static_cast<OS_FLAG_GRP *>(pgrp->OSFlagWaitList);
    pgrp->OSFlagType = OS_EVENT_TYPE_FLAG;
    pgrp->OSFlagFlags = flags;
    pgrp->OSFlagWaitList = nullptr;
    orvalk::name_reset(pgrp->OSFlagName);
    *err = OS_ERR_NONE;
    return pgrp;
}

OS_FLAG_GRP *OSFlagDel(OS_FLAG_GRP *pgrp, INT8U opt, INT8U *err) {
    if (err == nullptr || !os_flag_impl::group_checks_ok(pgrp, OS_ERR_DEL_ISR, false, err)) {
        return pgrp;
    }
    orvalk::Critical cs;
    const bool waiting = pgrp->OSFlagWaitList != nullptr;
    switch (opt) {
    case OS_DEL_NO_PEND:
        if (waiting) {
            *err = OS_ERR_TASK_WAITING;
            return pgrp;
        }
        os_flag_impl::free_group(pgrp);
        *err = OS_ERR_NONE;
        return nullptr;
    case OS_DEL_ALWAYS: {
        auto *pnode = static_cast<OS_FLAG_NODE *>(pgrp->OSFlagWaitList);
        while (pnode != nullptr) {
            (void)OS_FlagTaskRdy(pnode, 0u);
            pnode = static_cast<OS_FLAG_NODE *>(pnode->OSFlagNodeNext);
        }
        os_flag_impl::free_group(pgrp);
        cs.leave();
        if (waiting) {
            OS_Sched();
        }
        *err = OS_ERR_NONE;
        return nullptr;
    }
    default:
        *err = OS_ERR_INVALID_OPT;
        return pgrp;
    }
}

OS_FLAGS OSFlagAccept(OS_FLAG_GRP *pgrp, OS_FLAGS flags, INT8U wait_type, INT8U *err) {
    os_flag_impl::Wait wait{};
    if (err == nullptr || !os_flag_impl::group_checks_ok(pgrp, OS_ERR_NONE, false, err) ||
        !os_flag_impl::wait_type_ok(wait_type, &wait, err)) {
        return 0u;
    }
    orvalk::enter();
    const os_flag_impl::Test t = os_flag_impl::test(flags, pgrp->OSFlagFlags, wait.type);
    if (t.satisfied && wait.consume) {
        pgrp->OSFlagFlags = os_flag_impl::consume(pgrp->OSFlagFlags, t.rdy, wait.type);
    }
    orvalk::leave();
    *err = t.satisfied ? OS_ERR_NONE : OS_ERR_FLAG_NOT_RDY;
    // Also when unsatisfied: the requested bits already in the wanted state.
    return t.rdy;
}

namespace os_flag_impl {

// pre: interrupts disabled. The end of OSFlagPend's wait, in the waiter once
// it runs again: a timeout or an abort unlinks its node and gives 0; a post
// that readied it gives the ready set, consumed here, in the waiter, not in
// the post. After a delete the ready set is 0 and consuming changes nothing.
static OS_FLAGS wait_end(OS_FLAG_GRP *pgrp, OS_FLAG_NODE *node, const Wait &wait,
                         INT8U *err) noexcept {
    OS_ASSERT_CRITICAL();
    OS_TCB *cur = OSTCBCur;
    const INT8U pend = cur->OSTCBStatPend;
    if (pend != OS_STAT_PEND_OK) {
        cur->OSTCBStatPend = OS_STAT_PEND_OK;
        OS_FlagUnlink(node);
        cur->OSTCBStat = OS_STAT_RDY;
        OS_REC(OS_RecFlag(OS_REC_PEND_END, cur, pgrp,
                          pend == OS_STAT_PEND_ABORT ? OS_ERR_PEND_ABORT : OS_ERR_TIMEOUT));
        *err = (pend == OS_STAT_PEND_ABORT) ? OS_ERR_PEND_ABORT : OS_ERR_TIMEOUT;
        return 0u;
    }
    const OS_FLAGS rdy = cur->OSTCBFlagsRdy;
    if (wait.consume) {
        pgrp->OSFlagFlags = consume(pgrp->OSFlagFlags, rdy, wait.type);
    }
    OS_REC(OS_RecFlag(OS_REC_PEND_END, cur, pgrp, OS_ERR_NONE));
    *err = OS_ERR_NONE;
    return rdy;
}

} // namespace os_flag_impl

OS_FLAGS OSFlagPend(OS_FLAG_GRP *pgrp, OS_FLAGS flags, INT8U wait_type, INT16U timeout,
                    INT8U *err) {
    os_flag_impl::Wait wait{};
    if (err == nullptr || !os_flag_impl::group_checks_ok(pgrp, OS_ERR_PEND_ISR, true, err) ||
        !os_flag_impl::wait_type_ok(wait_type, &wait, err)) {
        return 0u;
    }
    if (orvalk::no_caller_yet()) {
        *err = OS_ERR_NOT_STARTED;
        return 0u;
    }
    if (orvalk::caller_is_idle()) {
        *err = OS_ERR_PEND_IDLE;
        return 0u;
    }
    orvalk::Critical cs;
    const os_flag_impl::Test t = os_flag_impl::test(flags, pgrp->OSFlagFlags, wait.type);
    if (t.satisfied) {
        if (wait.consume) {
            pgrp->OSFlagFlags = os_flag_impl::consume(pgrp->OSFlagFlags, t.rdy, wait.type);
        }
        OSTCBCur->OSTCBFlagsRdy = t.rdy;
        *err = OS_ERR_NONE;
        return t.rdy;
    }
    // The node lives in this frame; every way out of the wait unlinks it
    // before this function returns.
    OS_FLAG_NODE node{};
    OS_FlagBlock(pgrp, &node, flags, wait.type, timeout);
    cs.leave();
    OS_Sched();

    orvalk::Critical after;
    return os_flag_impl::wait_end(pgrp, &node, wait, err);
}

OS_FLAGS OSFlagPendGetFlagsRdy(void) {
    if (orvalk::no_caller_yet()) {
        OSFatalMisuse("OSFlagPendGetFlagsRdy called before OSStart");
        return 0u;
    }
    orvalk::enter();
    const OS_FLAGS flags = OSTCBCur->OSTCBFlagsRdy;
    orvalk::leave();
    return flags;
}

OS_FLAGS OSFlagPost(OS_FLAG_GRP *pgrp, OS_FLAGS flags, INT8U opt, INT8U *err) {
    if (err == nullptr || !os_flag_impl::group_checks_ok(pgrp, OS_ERR_NONE, false, err)) {
        return 0u;
    }
    if (opt != OS_FLAG_CLR && opt != OS_FLAG_SET) {
        *err = OS_ERR_FLAG_INVALID_OPT;
        return 0u;
    }
    orvalk::Critical cs;
    if (opt == OS_FLAG_SET) {
        pgrp->OSFlagFlags |= flags;
    } else {
        pgrp->OSFlagFlags &= ~flags;
    }
    bool sched = false;
    auto *pnode = static_cast<OS_FLAG_NODE *>(pgrp->OSFlagWaitList);
    while (pnode != nullptr) {
        const os_flag_impl::Test t = os_flag_impl::test(pnode->OSFlagNodeFlags, pgrp->OSFlagFlags,
                                                        pnode->OSFlagNodeWaitType);
        if (t.satisfied && OS_FlagTaskRdy(pnode, t.rdy)) {
            sched = true;
        }
        // Unlinking leaves the node's own links as they were.
        pnode = static_cast<OS_FLAG_NODE *>(pnode->OSFlagNodeNext);
    }
    *err = OS_ERR_NONE;
    if (!sched) {
        // Nothing ran in between: the bits as this post left them, without a
        // second critical section.
        return pgrp->OSFlagFlags;
    }
    cs.leave();
    OS_Sched();
    // Read after scheduling: a consuming waiter that ran meanwhile has
    // already taken its bits.
    orvalk::Critical after;
    return pgrp->OSFlagFlags;
}

OS_FLAGS OSFlagQuery(OS_FLAG_GRP *pgrp, INT8U *err) {
    if (err == nullptr || !os_flag_impl::group_checks_ok(pgrp, OS_ERR_NONE, false, err)) {
        return 0u;
    }
    orvalk::enter();
    const OS_FLAGS flags = pgrp->OSFlagFlags;
    orvalk::leave();
    *err = OS_ERR_NONE;
    return flags;
}

INT8U OSFlagNameGet(OS_FLAG_GRP *pgrp, INT8U *pname, INT8U *err) {
    if (err == nullptr || !os_flag_impl::name_checks_ok(pgrp, pname, err)) {
        return 0u;
    }
    orvalk::Critical cs;
    return orvalk::name_get(pname, pgrp->OSFlagName, err);
}

void OSFlagNameSet(OS_FLAG_GRP *pgrp, INT8U *pname, INT8U *err) {
    if (err == nullptr || !os_flag_impl::name_checks_ok(pgrp, pname, err)) {
        return;
    }
    orvalk::Critical cs;
    orvalk::name_set(pgrp->OSFlagName, OS_FLAG_NAME_SIZE, pname, OS_ERR_FLAG_NAME_TOO_LONG, err);
}

// pre: interrupts disabled.
void OS_FlagUnlink(OS_FLAG_NODE *pnode) {
    OS_ASSERT_CRITICAL();
    auto *prev = static_cast<OS_FLAG_NODE *>(pnode->OSFlagNodePrev);
    auto *next = static_cast<OS_FLAG_NODE *>(pnode->OSFlagNodeNext);
    if (prev == nullptr) {
        auto *pgrp = static_cast<OS_FLAG_GRP *>(pnode->OSFlagNodeFlagGrp);
        pgrp->OSFlagWaitList = next;
    } else {
        prev->OSFlagNodeNext = next;
    }
    if (next != nullptr) {
        next->OSFlagNodePrev = prev;
    }
    static_cast<OS_TCB *>(pnode->OSFlagNodeTCB)->OSTCBFlagNode = nullptr;
}

void OS_FlagBlock(OS_FLAG_GRP *pgrp, OS_FLAG_NODE *pnode, OS_FLAGS flags, INT8U wait_type,
                  INT16U timeout) {
    OS_ASSERT_CRITICAL();
    OS_ASSERT(OSTCBCur->OSTCBPrio != OS_TASK_IDLE_PRIO, "the idle task never waits");
    OS_TCB *cur = OSTCBCur;
    cur->OSTCBStat = static_cast<INT8U>(cur->OSTCBStat | OS_STAT_FLAG);
    cur->OSTCBStatPend = OS_STAT_PEND_OK;
    cur->OSTCBDly = timeout;
    cur->OSTCBFlagNode = pnode;

    auto *head = static_cast<OS_FLAG_NODE *>(pgrp->OSFlagWaitList);
    pnode->OSFlagNodeFlags = flags;
    pnode->OSFlagNodeWaitType = wait_type;
    pnode->OSFlagNodeTCB = cur;
    pnode->OSFlagNodeNext = head;
    pnode->OSFlagNodePrev = nullptr;
    pnode->OSFlagNodeFlagGrp = pgrp;
    if (head != nullptr) {
        head->OSFlagNodePrev = pnode;
    }
    pgrp->OSFlagWaitList = pnode;

    orvalk::rdy_remove(cur);
    OS_REC(OS_RecFlag(OS_REC_PEND, cur, pgrp, OS_ERR_NONE));
}

BOOLEAN OS_FlagTaskRdy(OS_FLAG_NODE *pnode, OS_FLAGS flags_rdy) {
    OS_ASSERT_CRITICAL();
    auto *ptcb = static_cast<OS_TCB *>(pnode->OSFlagNodeTCB);
    ptcb->OSTCBDly = 0u;
    ptcb->OSTCBFlagsRdy = flags_rdy;
    ptcb->OSTCBStat = static_cast<INT8U>(ptcb->OSTCBStat & ~OS_STAT_FLAG);
    ptcb->OSTCBStatPend = OS_STAT_PEND_OK;
    BOOLEAN ready = 0u;
    if (ptcb->OSTCBStat == OS_STAT_RDY) {
        orvalk::rdy_insert(ptcb);
        ready = 1u;
    }
    OS_REC(OS_RecFlag(OS_REC_READY, ptcb,
                      static_cast<const OS_FLAG_GRP *>(pnode->OSFlagNodeFlagGrp), OS_ERR_NONE));
    OS_FlagUnlink(pnode);
    return ready;
}
