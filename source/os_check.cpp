/*
 * os_check.cpp - the kernel's consistency check, and what a failed assertion
 * does.
 *
 * OS_KernelCheck walks every table and list of the kernel and compares each
 * with the others. The invariants it checks are the ones the service files
 * state in their headers and rely on without looking:
 *  1. bit y of OSRdyGrp is set exactly when OSRdyTbl[y] is non-zero, and
 *     the same for every event's wait list;
 *  2. every ready bit names a task at that priority that is neither delayed,
 *     suspended nor waiting, and every such task is ready; the idle task
 *     always is;
 *  3. OSTCBList is a proper doubly linked list ending with the idle task,
 *     of OSTaskCtr blocks, and every other block is on OSTCBFreeList;
 *  4. OSTCBPrioTbl names each listed task at its priority, names no block
 *     that is not listed, and a task's four position fields agree with its
 *     priority;
 *  5. a task waiting on an event (a pend bit in OSTCBStat, or a timed-out
 *     wait the task has not yet seen) is on exactly the wait list of the
 *     event OSTCBEventPtr names, of the kind its pend bit says, and every
 *     wait-list bit names such a task; the same for flag nodes and groups;
 *  6. the free lists of events, queue records, flag groups and partitions
 *     hold only unused records, none twice, and no record in use; a
 *     partition's free blocks lie in its area and number OSMemNFree;
 *  7. a semaphore with waiters has count 0, a mailbox or queue with waiters
 *     is empty;
 *  8. a free mutex has no owner and no waiters; an owned one names a listed
 *     task (not one that is gone), which runs at its own priority or raised
 *     to the mutex's PIP, and the PIP's entry in OSTCBPrioTbl is reserved or
 *     names the raised owner.
 *
 * The check reads without a critical section: call it where no service is
 * half-way, such as between two tests on the simulation port, or inside the
 * critical section of a switch. It changes nothing.
 */
#if defined(ORVALK_ASSERT) && ORVALK_ASSERT
#include <cstdio>
#include <cstdlib>
#endif
#include <cstdint>

#include "orvalk.h"
#include "os_internal.h"

#if defined(ORVALK_ASSERT) && ORVALK_ASSERT
void orvalk::assert_failed(const char *cond, const char *why, const char *file, int line) noexcept {
    std::fprintf(stderr, "Orvalk assertion failed: %s (%s) at %s:%d\n", cond, why, file, line);
    std::fflush(stderr);
    std::abort();
}
#endif

namespace os_check_impl {

constexpr unsigned kTasks = OS_MAX_TASKS + OS_N_SYS_TASKS;

// The text of the first broken invariant: a fixed message and one number.
static char g_text[128];

static const char *broken(const char *what, unsigned n) noexcept {
    unsigned i = 0u;
    for (; what[i] != '\0' && i + 12u < sizeof g_text; ++i) {
        g_text[i] = what[i];
    }
    g_text[i++] = ' ';
    char digits[10];
    unsigned nd = 0u;
    do {
        digits[nd++] = static_cast<char>('0' + n % 10u);
        n /= 10u;
    } while (n != 0u);
    while (nd != 0u) {
        g_text[i++] = digits[--nd];
    }
    g_text[i] = '\0';
    return g_text;
}

// Index of p in table[0..n), or n when p is not one of its elements.
template <typename T> unsigned index_in(const T *p, const T *table, unsigned n) noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const auto base = reinterpret_cast<std::uintptr_t>(table);
    if (a < base || (a - base) % sizeof(T) != 0u || (a - base) / sizeof(T) >= n) {
        return n;
    }
    return static_cast<unsigned>((a - base) / sizeof(T));
}

static unsigned task_index(const OS_TCB *p) noexcept { return index_in(p, OSTCBTbl, kTasks); }

static bool bit_set(const INT8U *tbl, unsigned prio) noexcept {
    return (tbl[prio >> 3u] & (1u << (prio & 7u))) != 0u;
}

// What the walks learn about each block, for the checks that cross tables.
struct Marks {
    bool listed[kTasks];
    bool on_flag_list[kTasks];
    bool event_free[OS_MAX_EVENTS];
    bool q_used[OS_MAX_QS];
};

constexpr INT8U kPendBits[] = {OS_STAT_SEM, OS_STAT_MBOX, OS_STAT_Q, OS_STAT_MUTEX, OS_STAT_FLAG};

// The pend bit of an event kind, 0 for kinds that are not events.
static INT8U pend_bit_of(INT8U type) noexcept {
    switch (type) {
    case OS_EVENT_TYPE_SEM:
        return OS_STAT_SEM;
    case OS_EVENT_TYPE_MBOX:
        return OS_STAT_MBOX;
    case OS_EVENT_TYPE_Q:
        return OS_STAT_Q;
    case OS_EVENT_TYPE_MUTEX:
        return OS_STAT_MUTEX;
    default:
        return 0u;
    }
}

// 1. for one group/table pair.
static const char *group_ok(INT8U grp, const INT8U *tbl, const char *what, unsigned n) noexcept {
    for (unsigned y = 0u; y < OS_RDY_TBL_SIZE; ++y) {
        if (((grp >> y) & 1u) != (tbl[y] != 0u ? 1u : 0u)) {
            return broken(what, n);
        }
    }
    return nullptr;
}

// 2. and the ready half of 1.
static const char *ready_list_ok() noexcept {
    if (const char *b = group_ok(OSRdyGrp, OSRdyTbl, "OSRdyGrp disagrees with OSRdyTbl", 0u)) {
        return b;
    }
    for (unsigned p = 0u; p <= OS_LOWEST_PRIO; ++p) {
        if (!bit_set(OSRdyTbl, p)) {
            continue;
        }
        const OS_TCB *ptcb = OSTCBPrioTbl[p];
        if (!orvalk::is_task(ptcb) || ptcb->OSTCBPrio != p) {
            return broken("ready bit without a task at that priority:", p);
        }
        if (ptcb->OSTCBStat != OS_STAT_RDY || ptcb->OSTCBDly != 0u) {
            return broken("ready task is delayed, suspended or waiting: priority", p);
        }
    }
    if (!bit_set(OSRdyTbl, OS_TASK_IDLE_PRIO)) {
        return broken("the idle task is not ready: priority", OS_TASK_IDLE_PRIO);
    }
    return nullptr;
}

// 3.
static const char *task_lists_ok(Marks &m) noexcept {
    unsigned count = 0u;
    const OS_TCB *prev = nullptr;
    for (const OS_TCB *p = OSTCBList; p != nullptr; p = p->OSTCBNext) {
        const unsigned i = task_index(p);
        if (i == kTasks || m.listed[i]) {
            return broken("OSTCBList leaves OSTCBTbl or loops after entry", count);
        }
        if (p->OSTCBPrev != prev) {
            return broken("OSTCBList back link broken at entry", count);
        }
        m.listed[i] = true;
        prev = p;
        ++count;
    }
    if (prev == nullptr || prev->OSTCBPrio != OS_TASK_IDLE_PRIO) {
        return broken("OSTCBList does not end with the idle task after entries:", count);
    }
    if (count != OSTaskCtr) {
        return broken("OSTaskCtr differs from the listed tasks:", count);
    }
    for (const OS_TCB *p = OSTCBFreeList; p != nullptr; p = p->OSTCBNext) {
        const unsigned i = task_index(p);
        if (i == kTasks || m.listed[i]) {
            return broken("OSTCBFreeList leaves OSTCBTbl, loops or holds a listed block after",
                          count);
        }
        m.listed[i] = true; // from here on: "accounted for"
        ++count;
    }
    if (count != kTasks) {
        return broken("control blocks neither listed nor free: accounted for", count);
    }
    // Back to "listed" only, for the checks that follow.
    for (const OS_TCB *p = OSTCBFreeList; p != nullptr; p = p->OSTCBNext) {
        m.listed[task_index(p)] = false;
    }
    return nullptr;
}

// The table's side of 4.: every block it names is a listed task (a deleted
// raised owner left its block under its other priority).
static const char *prio_table_ok(const Marks &m) noexcept {
    for (unsigned p = 0u; p <= OS_LOWEST_PRIO; ++p) {
        const OS_TCB *ptcb = OSTCBPrioTbl[p];
        if (orvalk::is_task(ptcb) && (task_index(ptcb) == kTasks || !m.listed[task_index(ptcb)])) {
            return broken("OSTCBPrioTbl names a block that is not a listed task: priority", p);
        }
    }
    return nullptr;
}

// 4. and the task's side of 5.
static const char *task_ok(const OS_TCB *p, const Marks &m) noexcept {
    const unsigned prio = p->OSTCBPrio;
    if (prio > OS_LOWEST_PRIO || p->OSTCBY != (prio >> 3u) || p->OSTCBX != (prio & 7u) ||
        p->OSTCBBitY != (1u << p->OSTCBY) || p->OSTCBBitX != (1u << p->OSTCBX)) {
        return broken("position fields disagree with the priority of task", prio);
    }
    if (OSTCBPrioTbl[prio] != p) {
        return broken("OSTCBPrioTbl does not name the task at its priority", prio);
    }
    if (p->OSTCBStat == OS_STAT_RDY && p->OSTCBDly == 0u && !bit_set(OSRdyTbl, prio)) {
        return broken("task neither delayed, suspended nor waiting is not ready:", prio);
    }
    unsigned pends = 0u;
    for (INT8U bit : kPendBits) {
        pends += (p->OSTCBStat & bit) != 0u ? 1u : 0u;
    }
    if (pends > 1u) {
        return broken("task waits on two kinds at once: priority", prio);
    }
    const OS_EVENT *pevent = p->OSTCBEventPtr;
    const INT8U event_pend = static_cast<INT8U>(p->OSTCBStat & ~(OS_STAT_SUSPEND | OS_STAT_FLAG));
    if (event_pend != 0u || pevent != nullptr) {
        const unsigned e = index_in(pevent, OSEventTbl, OS_MAX_EVENTS);
        if (e == OS_MAX_EVENTS || m.event_free[e]) {
            return broken("waiting task names no event in use: priority", prio);
        }
        if (event_pend != 0u && pend_bit_of(pevent->OSEventType) != event_pend) {
            return broken("task waits on an event of another kind: priority", prio);
        }
        if (!bit_set(pevent->OSEventTbl, prio)) {
            return broken("waiting task is not on its event's wait list: priority", prio);
        }
    }
    if ((p->OSTCBStat & OS_STAT_FLAG) != 0u && p->OSTCBFlagNode == nullptr) {
        return broken("task waits on flags without a node: priority", prio);
    }
    if (p->OSTCBFlagNode != nullptr && !m.on_flag_list[task_index(p)]) {
        return broken("task's flag node is on no group's wait list: priority", prio);
    }
    return nullptr;
}

// 8.
static const char *mutex_ok(const OS_EVENT *pevent, unsigned e, const Marks &m) noexcept {
    const unsigned pip = pevent->OSEventCnt >> 8u;
    const unsigned own = pevent->OSEventCnt & 0xFFu;
    const auto *owner = static_cast<const OS_TCB *>(pevent->OSEventPtr);
    if (pip >= OS_LOWEST_PRIO) {
        return broken("mutex PIP out of range: event", e);
    }
    if (own == 0xFFu) {
        if (owner != nullptr || pevent->OSEventGrp != 0u || OSTCBPrioTbl[pip] != OS_TCB_RESERVED) {
            return broken("free mutex has an owner, waiters or an unreserved PIP: event", e);
        }
        return nullptr;
    }
    if (task_index(owner) == kTasks || !m.listed[task_index(owner)]) {
        return broken("mutex owner is gone (not a listed task): event", e);
    }
    if (own > OS_LOWEST_PRIO || OSTCBPrioTbl[own] != owner) {
        return broken("mutex owner is not the task at its own priority: event", e);
    }
    if (owner->OSTCBPrio != own && owner->OSTCBPrio != pip) {
        return broken("mutex owner runs neither at its priority nor at the PIP: event", e);
    }
    const OS_TCB *at_pip = OSTCBPrioTbl[pip];
    if (at_pip != OS_TCB_RESERVED && !(at_pip == owner && owner->OSTCBPrio == pip)) {
        return broken("mutex PIP is neither reserved nor held by the raised owner: event", e);
    }
    return nullptr;
}

// 7. for queues, and the queue record's own shape.
static const char *queue_ok(const OS_EVENT *pevent, unsigned e, Marks &m) noexcept {
    const auto *pq = static_cast<const OS_Q *>(pevent->OSEventPtr);
    const unsigned qi = index_in(pq, OSQTbl, OS_MAX_QS);
    if (qi == OS_MAX_QS || m.q_used[qi]) {
        return broken("queue names no record of its own: event", e);
    }
    m.q_used[qi] = true;
    if (pq->OSQEnd != pq->OSQStart + pq->OSQSize || pq->OSQEntries > pq->OSQSize ||
        pq->OSQIn < pq->OSQStart || pq->OSQOut < pq->OSQStart ||
        (pq->OSQSize != 0u && (pq->OSQIn >= pq->OSQEnd || pq->OSQOut >= pq->OSQEnd))) {
        return broken("queue ring pointers out of their buffer: event", e);
    }
    if (pq->OSQSize != 0u) {
        const auto used =
            static_cast<unsigned>((pq->OSQIn - pq->OSQOut + pq->OSQSize) % pq->OSQSize);
        if (used != pq->OSQEntries % pq->OSQSize) {
            return broken("queue entries disagree with its ring pointers: event", e);
        }
    }
    if (pevent->OSEventGrp != 0u && pq->OSQEntries != 0u) {
        return broken("queue with waiters holds messages: event", e);
    }
    return nullptr;
}

// The wait-list half of 1. and 5. for one event in use, and its kind's rules.
static const char *event_ok(const OS_EVENT *pevent, unsigned e, Marks &m) noexcept {
    if (const char *b = group_ok(pevent->OSEventGrp, pevent->OSEventTbl,
                                 "OSEventGrp disagrees with OSEventTbl: event", e)) {
        return b;
    }
    for (unsigned p = 0u; p <= OS_LOWEST_PRIO; ++p) {
        if (bit_set(pevent->OSEventTbl, p)) {
            const OS_TCB *ptcb = OSTCBPrioTbl[p];
            if (!orvalk::is_task(ptcb) || ptcb->OSTCBPrio != p || ptcb->OSTCBEventPtr != pevent) {
                return broken("wait-list bit names no task waiting on this event: event", e);
            }
        }
    }
    switch (pevent->OSEventType) {
    case OS_EVENT_TYPE_SEM:
        return (pevent->OSEventGrp != 0u && pevent->OSEventCnt != 0u)
                   ? broken("semaphore with waiters has a count: event", e)
                   : nullptr;
    case OS_EVENT_TYPE_MBOX:
        return (pevent->OSEventGrp != 0u && pevent->OSEventPtr != nullptr)
                   ? broken("mailbox with waiters holds a message: event", e)
                   : nullptr;
    case OS_EVENT_TYPE_Q:
        return queue_ok(pevent, e, m);
    case OS_EVENT_TYPE_MUTEX:
        return mutex_ok(pevent, e, m);
    default:
        return broken("event neither free nor of a known kind: event", e);
    }
}

// 6. for events, then every event in use.
static const char *events_ok(Marks &m) noexcept {
    unsigned n = 0u;
    for (const OS_EVENT *p = OSEventFreeList; p != nullptr;
         p = static_cast<const OS_EVENT *>(p->OSEventPtr)) {
        const unsigned e = index_in(p, OSEventTbl, OS_MAX_EVENTS);
        if (e == OS_MAX_EVENTS || m.event_free[e]) {
            return broken("OSEventFreeList leaves OSEventTbl or loops after entry", n);
        }
        if (p->OSEventType != OS_EVENT_TYPE_UNUSED || p->OSEventGrp != 0u) {
            return broken("free event is in use or has waiters: event", e);
        }
        m.event_free[e] = true;
        ++n;
    }
    for (unsigned e = 0u; e < OS_MAX_EVENTS; ++e) {
        if (!m.event_free[e]) {
            if (const char *b = event_ok(&OSEventTbl[e], e, m)) {
                return b;
            }
        }
    }
    unsigned nq = 0u;
    for (const OS_Q *q = OSQFreeList; q != nullptr; q = q->OSQPtr) {
        const unsigned qi = index_in(q, OSQTbl, OS_MAX_QS);
        if (qi == OS_MAX_QS || m.q_used[qi]) {
            return broken("OSQFreeList leaves OSQTbl, loops or holds a queue in use after", nq);
        }
        m.q_used[qi] = true;
        ++nq;
    }
    return nullptr;
}

// 5. and 6. for one flag group in use.
static const char *flag_group_ok(const OS_FLAG_GRP *pgrp, unsigned g, Marks &m) noexcept {
    if (pgrp->OSFlagType != OS_EVENT_TYPE_FLAG) {
        return broken("flag group neither free nor in use: group", g);
    }
    const OS_FLAG_NODE *prev = nullptr;
    unsigned n = 0u;
    for (auto *node = static_cast<const OS_FLAG_NODE *>(pgrp->OSFlagWaitList); node != nullptr;
         node = static_cast<const OS_FLAG_NODE *>(node->OSFlagNodeNext)) {
        const auto *ptcb = static_cast<const OS_TCB *>(node->OSFlagNodeTCB);
        const unsigned i = task_index(ptcb);
        if (n++ >= kTasks || i == kTasks || !m.listed[i] || m.on_flag_list[i]) {
            return broken("flag wait list loops or names no listed task: group", g);
        }
        if (node->OSFlagNodePrev != prev || node->OSFlagNodeFlagGrp != pgrp ||
            ptcb->OSTCBFlagNode != node || node->OSFlagNodeWaitType > OS_FLAG_WAIT_SET_ANY) {
            return broken("flag node links disagree with its group and task: group", g);
        }
        m.on_flag_list[i] = true;
        prev = node;
    }
    return nullptr;
}

static const char *flags_ok(Marks &m) noexcept {
    bool free_grp[OS_MAX_FLAGS] = {};
    for (const OS_FLAG_GRP *p = OSFlagFreeList; p != nullptr;
         p = static_cast<const OS_FLAG_GRP *>(p->OSFlagWaitList)) {
        const unsigned g = index_in(p, OSFlagTbl, OS_MAX_FLAGS);
        if (g == OS_MAX_FLAGS || free_grp[g] || p->OSFlagType != OS_EVENT_TYPE_UNUSED) {
            return broken("OSFlagFreeList leaves OSFlagTbl, loops or holds a group in use:", g);
        }
        free_grp[g] = true;
    }
    for (unsigned g = 0u; g < OS_MAX_FLAGS; ++g) {
        if (!free_grp[g]) {
            if (const char *b = flag_group_ok(&OSFlagTbl[g], g, m)) {
                return b;
            }
        }
    }
    return nullptr;
}

// 6. for partitions: the record pool, then each partition's free blocks.
static const char *partition_ok(const OS_MEM *pmem, unsigned part) noexcept {
    if (pmem->OSMemNFree > pmem->OSMemNBlks || pmem->OSMemBlkSize == 0u) {
        return broken("partition counts more free blocks than it has: partition", part);
    }
    const auto base = reinterpret_cast<std::uintptr_t>(pmem->OSMemAddr);
    const std::uintptr_t span = static_cast<std::uintptr_t>(pmem->OSMemNBlks) * pmem->OSMemBlkSize;
    const void *blk = pmem->OSMemFreeList;
    for (INT32U k = 0u; k < pmem->OSMemNFree; ++k) {
        const auto a = reinterpret_cast<std::uintptr_t>(blk);
        if (blk == nullptr || a < base || a - base >= span ||
            (a - base) % pmem->OSMemBlkSize != 0u) {
            return broken("free block outside its partition's area: partition", part);
        }
        blk = *static_cast<void *const *>(blk);
    }
    if (blk != nullptr) {
        return broken("partition's free chain is longer than OSMemNFree: partition", part);
    }
    return nullptr;
}

static const char *partitions_ok() noexcept {
    bool free_part[OS_MAX_MEM_PART] = {};
    for (const OS_MEM *p = OSMemFreeList; p != nullptr;
         p = static_cast<const OS_MEM *>(p->OSMemFreeList)) {
        const unsigned i = index_in(p, OSMemTbl, OS_MAX_MEM_PART);
        if (i == OS_MAX_MEM_PART || free_part[i]) {
            return broken("OSMemFreeList leaves OSMemTbl or loops at", i);
        }
        free_part[i] = true;
    }
    for (unsigned i = 0u; i < OS_MAX_MEM_PART; ++i) {
        if (!free_part[i]) {
            if (const char *b = partition_ok(&OSMemTbl[i], i)) {
                return b;
            }
        }
    }
    return nullptr;
}

// While a switch is under way OSTCBCur is the outgoing task, which may just
// have deleted itself; the incoming one must exist. Otherwise the two agree.
static const char *current_ok(const Marks &m) noexcept {
    if (OSRunning == 0u) {
        return nullptr;
    }
    const OS_TCB *must_exist = OSTCBCur != OSTCBHighRdy ? OSTCBHighRdy : OSTCBCur;
    const unsigned i = task_index(must_exist);
    if (i == kTasks || !m.listed[i]) {
        return broken("the current or incoming task is not listed; OSPrioCur", OSPrioCur);
    }
    return nullptr;
}

} // namespace os_check_impl

const char *OS_KernelCheck(void) {
    using namespace os_check_impl;
    Marks m{};
    if (const char *b = task_lists_ok(m)) {
        return b;
    }
    const char *b = prio_table_ok(m);
    b = b != nullptr ? b : ready_list_ok();
    b = b != nullptr ? b : events_ok(m);
    b = b != nullptr ? b : flags_ok(m);
    for (const OS_TCB *p = OSTCBList; b == nullptr && p != nullptr; p = p->OSTCBNext) {
        b = task_ok(p, m);
    }
    b = b != nullptr ? b : partitions_ok();
    return b != nullptr ? b : current_ok(m);
}
