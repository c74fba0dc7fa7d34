/*
 * os_core.cpp - initialisation, the ready list and scheduler, interrupt and
 * lock nesting, the system tasks and their statistics, the byte and name
 * routines, and the event control block pool with its wait-list operations.
 *
 * Invariants this file owns:
 *  - bit y of OSRdyGrp is set exactly when OSRdyTbl[y] is non-zero, and the
 *    same holds for every event's OSEventGrp and OSEventTbl;
 *  - once OSInit has run the idle task (63) is always ready, so OS_SchedNew
 *    never sees an empty ready list;
 *  - every scheduling decision, up to and including the port's switch call,
 *    is made inside one critical section; the critical section never nests;
 *  - a task control block is either on OSTCBFreeList (linked through
 *    OSTCBNext only) or on OSTCBList and in OSTCBPrioTbl at its priority.
 */
#include <cstddef>

#include "orvalk.h"
#include "os_internal.h"

// The record layouts are shared with C code and with the ports; pin them
// down for both targets (x86_64 uses its real 8-byte pointers).
static_assert(sizeof(OS_STK) == 4u && sizeof(OS_FLAGS) == 4u, "32-bit stack word and flag set");
static_assert(sizeof(void *) != 4u || sizeof(OS_TCB) == 92u, "OS_TCB layout on i386");
static_assert(sizeof(void *) != 8u || sizeof(OS_TCB) == 136u, "OS_TCB layout on x86_64");
static_assert(sizeof(void *) != 4u || sizeof(OS_EVENT) == 36u, "OS_EVENT layout on i386");
static_assert(sizeof(void *) != 8u || sizeof(OS_EVENT) == 48u, "OS_EVENT layout on x86_64");
static_assert(offsetof(OS_TCB, OSTCBStkPtr) == 0u, "the ports find the stack pointer first");
static_assert(sizeof(OSTCBPrioTbl) / sizeof(OSTCBPrioTbl[0]) == 64u, "one entry per priority");
// The initial stack frame (os_port_contract.h) stores pointers as whole
// stack words, the entry function like any other pointer.
static_assert(sizeof(void *) % sizeof(OS_STK) == 0u, "a pointer fills whole stack words");
static_assert(sizeof(OS_TASK_FN) == sizeof(void *), "entry function stored like a pointer");

namespace os_core_impl {

// Bit number of the lowest set bit of i; 0 for 0.
constexpr INT8U lowest_bit(unsigned i) noexcept {
    if (i == 0u) {
        return 0u;
    }
    INT8U n = 0u;
    while ((i & 1u) == 0u) {
        i >>= 1u;
        ++n;
    }
    return n;
}

} // namespace os_core_impl

#define OS_UNMAP_ROW(b)                                                                            \
    os_core_impl::lowest_bit((b) + 0u), os_core_impl::lowest_bit((b) + 1u),                        \
        os_core_impl::lowest_bit((b) + 2u), os_core_impl::lowest_bit((b) + 3u),                    \
        os_core_impl::lowest_bit((b) + 4u), os_core_impl::lowest_bit((b) + 5u),                    \
        os_core_impl::lowest_bit((b) + 6u), os_core_impl::lowest_bit((b) + 7u),                    \
        os_core_impl::lowest_bit((b) + 8u), os_core_impl::lowest_bit((b) + 9u),                    \
        os_core_impl::lowest_bit((b) + 10u), os_core_impl::lowest_bit((b) + 11u),                  \
        os_core_impl::lowest_bit((b) + 12u), os_core_impl::lowest_bit((b) + 13u),                  \
        os_core_impl::lowest_bit((b) + 14u), os_core_impl::lowest_bit((b) + 15u)

constexpr INT8U OSUnMapTbl[256] = {
    OS_UNMAP_ROW(0x00u), OS_UNMAP_ROW(0x10u), OS_UNMAP_ROW(0x20u), OS_UNMAP_ROW(0x30u),
    OS_UNMAP_ROW(0x40u), OS_UNMAP_ROW(0x50u), OS_UNMAP_ROW(0x60u), OS_UNMAP_ROW(0x70u),
    OS_UNMAP_ROW(0x80u), OS_UNMAP_ROW(0x90u), OS_UNMAP_ROW(0xA0u), OS_UNMAP_ROW(0xB0u),
    OS_UNMAP_ROW(0xC0u), OS_UNMAP_ROW(0xD0u), OS_UNMAP_ROW(0xE0u), OS_UNMAP_ROW(0xF0u),
};
#undef OS_UNMAP_ROW

static_assert(OSUnMapTbl[0x00] == 0u && OSUnMapTbl[0x01] == 0u && OSUnMapTbl[0x02] == 1u &&
                  OSUnMapTbl[0x03] == 0u && OSUnMapTbl[0x04] == 2u && OSUnMapTbl[0x06] == 1u &&
                  OSUnMapTbl[0x08] == 3u && OSUnMapTbl[0x0C] == 2u && OSUnMapTbl[0x10] == 4u &&
                  OSUnMapTbl[0x20] == 5u && OSUnMapTbl[0x40] == 6u && OSUnMapTbl[0x60] == 5u &&
                  OSUnMapTbl[0x80] == 7u && OSUnMapTbl[0xFF] == 0u && OSUnMapTbl[0xC0] == 6u,
              "lowest-set-bit table");

// ---- Kernel globals ---------------------------------------------------------

BOOLEAN OSRunning;
volatile INT32U OSTime;
INT8U OSIntNesting;
INT8U OSLockNesting;
INT8U OSPrioCur;
INT8U OSPrioHighRdy;
OS_TCB *OSTCBCur;
OS_TCB *OSTCBHighRdy;
OS_TCB *OSTCBList;
OS_TCB *OSTCBFreeList;
OS_TCB *OSTCBPrioTbl[OS_LOWEST_PRIO + 1u];
OS_TCB OSTCBTbl[OS_MAX_TASKS + OS_N_SYS_TASKS];
INT8U OSRdyGrp;
INT8U OSRdyTbl[OS_RDY_TBL_SIZE];
INT32U OSCtxSwCtr;
volatile INT32U OSIdleCtr;
INT32U OSIdleCtrRun;
INT32U OSIdleCtrMax;
INT8S OSCPUUsage;
BOOLEAN OSStatRdy;
INT8U OSTaskCtr;
INT8U OSTickStepState;
OS_STK OSTaskIdleStk[OS_TASK_IDLE_STK_SIZE];
OS_STK OSTaskStatStk[OS_TASK_STAT_STK_SIZE];
OS_EVENT OSEventTbl[OS_MAX_EVENTS];
OS_EVENT *OSEventFreeList;

INT16U OSVersion(void) { return OS_VERSION; }

// ---- Byte and name routines -------------------------------------------------

void OS_MemClr(INT8U *pdest, INT16U size) {
    for (INT16U i = 0u; i < size; ++i) {
        pdest[i] = 0u;
    }
}

void OS_MemCopy(INT8U *pdest, INT8U *psrc, INT16U size) {
    for (INT16U i = 0u; i < size; ++i) {
        pdest[i] = psrc[i];
    }
}

// The count saturates at 255 (like OS_StrLen) so that a very long source
// never wraps to a small number; names are at most 15 characters anyway.
INT8U OS_StrCopy(INT8U *pdest, INT8U *psrc) {
    INT8U n = 0u;
    while (*psrc != 0u) {
        *pdest++ = *psrc++;
        if (n < 255u) {
            ++n;
        }
    }
    *pdest = 0u;
    return n;
}

// Saturates at 255: every name service compares the result with 15, and a
// string of 256 or more characters must still count as too long rather
// than wrap around to a short length.
INT8U OS_StrLen(INT8U *psrc) {
    INT8U n = 0u;
    while (*psrc != 0u && n < 255u) {
        ++psrc;
        ++n;
    }
    return n;
}

void OS_Dummy(void) {}

// ---- Scheduler ----------------------------------------------------------------

void OS_SchedNew(void) {
    OS_ASSERT(OSRdyGrp != 0u, "the idle task is always ready: never an empty ready list");
    const INT8U y = OSUnMapTbl[OSRdyGrp];
    OSPrioHighRdy = static_cast<INT8U>((y << 3u) + OSUnMapTbl[OSRdyTbl[y]]);
}

namespace os_core_impl {

// pre: interrupts disabled, neither interrupt nesting nor the lock.
// The scheduling decision shared by task level and interrupt exit: true when
// a switch is due, with OSTCBHighRdy set and both switch counters raised.
inline bool switch_due() noexcept {
    OS_ASSERT_CRITICAL();
    OS_ASSERT(OSIntNesting == 0u && OSLockNesting == 0u, "no switch at interrupt level or locked");
    OS_SchedNew();
    if (OSPrioHighRdy == OSPrioCur) {
        return false;
    }
    OSTCBHighRdy = OSTCBPrioTbl[OSPrioHighRdy];
    ++OSTCBHighRdy->OSTCBCtxSwCtr;
    ++OSCtxSwCtr;
    return true;
}

} // namespace os_core_impl

void OS_Sched(void) {
    orvalk::enter();
    if (OSIntNesting == 0u && OSLockNesting == 0u && os_core_impl::switch_due()) {
        OSCtxSw();
    }
    orvalk::leave();
}

// No critical section: only the single interrupt source calls it.
void OSIntEnter(void) {
    if (OSRunning != 1u) {
        return;
    }
    if (OSIntNesting < 255u) {
        ++OSIntNesting;
    }
}

void OSIntExit(void) {
    if (OSRunning != 1u) {
        return;
    }
    orvalk::enter();
    if (OSIntNesting > 0u) {
        --OSIntNesting;
    }
    if (OSIntNesting == 0u && OSLockNesting == 0u && os_core_impl::switch_due()) {
        OSIntCtxSw();
    }
    orvalk::leave();
}

void OSSchedLock(void) {
    if (OSRunning != 1u) {
        return;
    }
    orvalk::enter();
    if (OSIntNesting == 0u && OSLockNesting < 255u) {
        ++OSLockNesting;
    }
    orvalk::leave();
}

void OSSchedUnlock(void) {
    if (OSRunning != 1u) {
        return;
    }
    orvalk::Critical cs;
    if (OSLockNesting == 0u) {
        return;
    }
    --OSLockNesting;
    const bool now_unlocked = OSLockNesting == 0u && OSIntNesting == 0u;
    cs.leave();
    if (now_unlocked) {
        OS_Sched();
    }
}

void OSStart(void) {
    if (OSRunning != 0u) {
        return;
    }
    OS_SchedNew();
    OSPrioCur = OSPrioHighRdy;
    OSTCBHighRdy = OSTCBPrioTbl[OSPrioHighRdy];
    OSTCBCur = OSTCBHighRdy;
    OSStartHighRdy();
}

// ---- Initialisation -------------------------------------------------------------

void OS_InitMisc(void) {
    OSTime = 0u;
    OSIntNesting = 0u;
    OSLockNesting = 0u;
    OSTaskCtr = 0u;
    OSRunning = 0u;
    OSCtxSwCtr = 0u;
    OSIdleCtr = 0u;
    OSIdleCtrRun = 0u;
    OSIdleCtrMax = 0u;
    OSStatRdy = 0u;
}

void OS_InitRdyList(void) {
    OSRdyGrp = 0u;
    for (INT8U &row : OSRdyTbl) {
        row = 0u;
    }
    OSPrioCur = 0u;
    OSPrioHighRdy = 0u;
    OSTCBHighRdy = nullptr;
    OSTCBCur = nullptr;
}

void OS_InitTCBList(void) {
    OS_MemClr(reinterpret_cast<INT8U *>(OSTCBTbl), sizeof OSTCBTbl);
    OS_MemClr(reinterpret_cast<INT8U *>(OSTCBPrioTbl), sizeof OSTCBPrioTbl);
    constexpr unsigned n = OS_MAX_TASKS + OS_N_SYS_TASKS;
    for (unsigned i = 0u; i < n; ++i) {
        OSTCBTbl[i].OSTCBNext = (i + 1u < n) ? &OSTCBTbl[i + 1u] : nullptr;
        orvalk::name_reset(OSTCBTbl[i].OSTCBTaskName);
    }
    OSTCBList = nullptr;
    OSTCBFreeList = &OSTCBTbl[0];
}

void OS_InitTaskIdle(void) {
    static INT8U name[] = "Orvalk Idle";
    INT8U err = OS_ERR_NONE;
    (void)OSTaskCreateExt(OS_TaskIdle, nullptr, &OSTaskIdleStk[OS_TASK_IDLE_STK_SIZE - 1u],
                          OS_TASK_IDLE_PRIO, OS_TASK_IDLE_ID, &OSTaskIdleStk[0],
                          OS_TASK_IDLE_STK_SIZE, nullptr,
                          OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR);
    OSTaskNameSet(OS_TASK_IDLE_PRIO, name, &err);
}

void OS_InitTaskStat(void) {
    static INT8U name[] = "Orvalk Stat";
    INT8U err = OS_ERR_NONE;
    (void)OSTaskCreateExt(OS_TaskStat, nullptr, &OSTaskStatStk[OS_TASK_STAT_STK_SIZE - 1u],
                          OS_TASK_STAT_PRIO, OS_TASK_STAT_ID, &OSTaskStatStk[0],
                          OS_TASK_STAT_STK_SIZE, nullptr,
                          OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR);
    OSTaskNameSet(OS_TASK_STAT_PRIO, name, &err);
}

void OSInit(void) {
    OSInitHookBegin();
    OS_InitMisc();
    OS_RecInit();
    OS_InitRdyList();
    OS_InitTCBList();
    OS_InitEventList();
    OS_FlagInit();
    OS_MemInit();
    OS_QInit();
    OS_InitTaskIdle();
    OS_InitTaskStat();
    OSInitHookEnd();
}

namespace os_core_impl {

// pre: interrupts disabled. The last step of OS_TCBInit: the filled block
// becomes prio's task, first in OSTCBList, and ready.
static void tcb_link(OS_TCB *ptcb, INT8U prio) noexcept {
    OS_ASSERT_CRITICAL();
    OSTCBPrioTbl[prio] = ptcb;
    ptcb->OSTCBNext = OSTCBList;
    ptcb->OSTCBPrev = nullptr;
    if (OSTCBList != nullptr) {
        OSTCBList->OSTCBPrev = ptcb;
    }
    OSTCBList = ptcb;
    orvalk::rdy_insert(ptcb);
    ++OSTaskCtr;
    OS_REC(OS_RecTask(OS_REC_CREATE, ptcb, 0u));
}

} // namespace os_core_impl

INT8U OS_TCBInit(INT8U prio, OS_STK *ptos, OS_STK *pbos, INT16U id, INT32U stk_size, void *pext,
                 INT16U opt) {
    OS_TCB *ptcb = nullptr;
    {
        orvalk::Critical cs;
        ptcb = OSTCBFreeList;
        if (ptcb == nullptr) {
            return OS_ERR_TASK_NO_MORE_TCB;
        }
        OSTCBFreeList = ptcb->OSTCBNext;
    }

    // The block is off the free list and in no table yet: nobody else can
    // see it, so it is filled outside the critical section.
    ptcb->OSTCBStkPtr = ptos;
    orvalk::set_prio(ptcb, prio);
    ptcb->OSTCBStat = OS_STAT_RDY;
    ptcb->OSTCBStatPend = OS_STAT_PEND_OK;
    ptcb->OSTCBDly = 0u;
    ptcb->OSTCBExtPtr = pext;
    ptcb->OSTCBStkSize = stk_size;
    ptcb->OSTCBStkBottom = pbos;
    ptcb->OSTCBOpt = opt;
    ptcb->OSTCBId = id;
    ptcb->OSTCBDelReq = OS_ERR_NONE;
    ptcb->OSTCBEventPtr = nullptr;
    ptcb->OSTCBFlagNode = nullptr;
    ptcb->OSTCBMsg = nullptr;
    ptcb->OSTCBCtxSwCtr = 0u;
    ptcb->OSTCBCyclesStart = 0u;
    ptcb->OSTCBCyclesTot = 0u;
    ptcb->OSTCBStkBase = nullptr;
    ptcb->OSTCBStkUsed = 0u;
    orvalk::name_reset(ptcb->OSTCBTaskName);

    OSTCBInitHook(ptcb);
    OSTaskCreateHook(ptcb);

    orvalk::enter();
    os_core_impl::tcb_link(ptcb, prio);
    orvalk::leave();
    return OS_ERR_NONE;
}

// ---- System tasks and statistics ------------------------------------------------

void OS_TaskIdle(void *p_arg) {
    (void)p_arg;
    for (;;) {
        orvalk::enter();
        OSIdleCtr = OSIdleCtr + 1u;
        orvalk::leave();
        OSTaskIdleHook();
    }
}

void OSStatInit(void) {
    OSTimeDly(2u);
    orvalk::enter();
    OSIdleCtr = 0u;
    orvalk::leave();
    OSTimeDly(OS_TICKS_PER_SEC / 10u);
    orvalk::enter();
    OSIdleCtrMax = OSIdleCtr;
    OSStatRdy = 1u;
    orvalk::leave();
}

namespace os_core_impl {

// Usage in percent from the idle passes of one period and the calibrated
// passes per percent (max > 0).
static INT8S cpu_usage(INT32U run, INT32U max) noexcept {
    const INT32U q = run / max;
    return q <= 100u ? static_cast<INT8S>(100u - q) : INT8S{0};
}

} // namespace os_core_impl

void OS_TaskStat(void *p_arg) {
    (void)p_arg;
    while (OSStatRdy == 0u) {
        OSTimeDly(2u * OS_TICKS_PER_SEC / 10u);
    }
    INT32U max = OSIdleCtrMax / 100u;
    for (;;) {
        orvalk::enter();
        OSIdleCtrRun = OSIdleCtr;
        const INT32U run = OSIdleCtr;
        OSIdleCtr = 0u;
        orvalk::leave();
        if (max > 0u) {
            OSCPUUsage = os_core_impl::cpu_usage(run, max);
        } else {
            OSCPUUsage = 0;
            max = OSIdleCtrMax / 100u;
        }
        OS_REC(OS_RecValue(OS_REC_CPU, OS_TASK_STAT_PRIO, static_cast<INT32U>(OSCPUUsage)));
        OSTaskStatHook();
        OS_TaskStatStkChk();
        OSTimeDly(OS_TICKS_PER_SEC / 10u);
    }
}

void OS_TaskStatStkChk(void) {
    for (unsigned prio = 0u; prio <= OS_LOWEST_PRIO; ++prio) {
        OS_STK_DATA stk_data;
        const INT8U err = OSTaskStkChk(static_cast<INT8U>(prio), &stk_data);
        OS_TCB *ptcb = OSTCBPrioTbl[prio];
        if (err == OS_ERR_NONE && orvalk::is_task(ptcb)) {
            ptcb->OSTCBStkBase = ptcb->OSTCBStkBottom + ptcb->OSTCBStkSize;
            ptcb->OSTCBStkUsed = stk_data.OSUsed;
        }
    }
}

// ---- Event control blocks and wait lists -------------------------------------------

void OS_InitEventList(void) {
    OS_MemClr(reinterpret_cast<INT8U *>(OSEventTbl), sizeof OSEventTbl);
    for (unsigned i = 0u; i < OS_MAX_EVENTS; ++i) {
        OSEventTbl[i].OSEventType = OS_EVENT_TYPE_UNUSED;
        OSEventTbl[i].OSEventPtr = (i + 1u < OS_MAX_EVENTS) ? &OSEventTbl[i + 1u] : nullptr;
        orvalk::name_reset(OSEventTbl[i].OSEventName);
    }
    OSEventFreeList = &OSEventTbl[0];
}

void OS_EventWaitListInit(OS_EVENT *pevent) {
    pevent->OSEventGrp = 0u;
    for (INT8U &row : pevent->OSEventTbl) {
        row = 0u;
    }
}

// pre: interrupts disabled.
void OS_EventTaskWait(OS_EVENT *pevent) {
    OS_ASSERT_CRITICAL();
    OSTCBCur->OSTCBEventPtr = pevent;
    orvalk::rdy_remove(OSTCBCur);
    orvalk::wait_insert(pevent, OSTCBCur);
    OS_REC(OS_RecEvent(OS_REC_PEND, OSTCBCur, pevent, OS_ERR_NONE));
}

// pre: interrupts disabled; pevent->OSEventGrp is non-zero.
INT8U OS_EventTaskRdy(OS_EVENT *pevent, void *msg, INT8U msk, INT8U pend_stat) {
    OS_ASSERT_CRITICAL();
    OS_ASSERT(pevent->OSEventGrp != 0u, "readies a waiter only when there is one");
    const INT8U y = OSUnMapTbl[pevent->OSEventGrp];
    const auto bity = static_cast<INT8U>(1u << y);
    const INT8U x = OSUnMapTbl[pevent->OSEventTbl[y]];
    const auto bitx = static_cast<INT8U>(1u << x);
    const auto prio = static_cast<INT8U>((y << 3u) + x);

    pevent->OSEventTbl[y] = static_cast<INT8U>(pevent->OSEventTbl[y] & ~bitx);
    if (pevent->OSEventTbl[y] == 0u) {
        pevent->OSEventGrp = static_cast<INT8U>(pevent->OSEventGrp & ~bity);
    }
    OS_TCB *ptcb = OSTCBPrioTbl[prio];
    OS_ASSERT(orvalk::is_task(ptcb) && ptcb->OSTCBEventPtr == pevent,
              "a wait-list bit names a task waiting on this event");
    ptcb->OSTCBDly = 0u;
    ptcb->OSTCBEventPtr = nullptr;
    ptcb->OSTCBMsg = msg;
    ptcb->OSTCBStatPend = pend_stat;
    ptcb->OSTCBStat = static_cast<INT8U>(ptcb->OSTCBStat & ~msk);
    if (ptcb->OSTCBStat == OS_STAT_RDY) {
        OSRdyGrp = static_cast<INT8U>(OSRdyGrp | bity);
        OSRdyTbl[y] = static_cast<INT8U>(OSRdyTbl[y] | bitx);
    }
    OS_REC(OS_RecEvent(OS_REC_READY, ptcb, pevent,
                       pend_stat == OS_STAT_PEND_ABORT ? OS_ERR_PEND_ABORT : OS_ERR_NONE));
    return prio;
}

// pre: interrupts disabled.
void OS_EventTOAbort(OS_EVENT *pevent) {
    OS_ASSERT_CRITICAL();
    orvalk::wait_remove(pevent, OSTCBCur);
    OSTCBCur->OSTCBStatPend = OS_STAT_PEND_OK;
    OSTCBCur->OSTCBStat = OS_STAT_RDY;
    OSTCBCur->OSTCBEventPtr = nullptr;
}

namespace os_core_impl {

// The checks both name services share, in their order. True when they pass.
static bool event_name_checks_ok(const OS_EVENT *pevent, const INT8U *pname, INT8U *err) noexcept {
    if (pevent == nullptr) {
        *err = OS_ERR_PEVENT_NULL;
        return false;
    }
    if (pname == nullptr) {
        *err = OS_ERR_PNAME_NULL;
        return false;
    }
    if (pevent->OSEventType < OS_EVENT_TYPE_MBOX || pevent->OSEventType > OS_EVENT_TYPE_MUTEX) {
        *err = OS_ERR_EVENT_TYPE;
        return false;
    }
    return true;
}

} // namespace os_core_impl

INT8U OSEventNameGet(OS_EVENT *pevent, INT8U *pname, INT8U *err) {
    if (err == nullptr || !os_core_impl::event_name_checks_ok(pevent, pname, err)) {
        return 0u;
    }
    orvalk::Critical cs;
    return orvalk::name_get(pname, pevent->OSEventName, err);
}

void OSEventNameSet(OS_EVENT *pevent, INT8U *pname, INT8U *err) {
    if (err == nullptr || !os_core_impl::event_name_checks_ok(pevent, pname, err)) {
        return;
    }
    orvalk::Critical cs;
    orvalk::name_set(pevent->OSEventName, OS_EVENT_NAME_SIZE, pname, OS_ERR_NAME_TOO_LONG, err);
}
