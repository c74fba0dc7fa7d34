/*
 * os_task.cpp - task services: create, delete, deletion requests, suspend and
 * resume, names, stack checking and queries.
 *
 * A priority's entry in OSTCBPrioTbl is null (free), OS_TCB_RESERVED (held
 * without a usable task: a creation in progress, or a mutex's inheritance
 * priority) or the task's block. Creation reserves the priority first, so
 * that it can build the stack frame and run the hooks with interrupts
 * enabled while nobody can take or look up a half-built task.
 */
#include "orvalk.h"
#include "os_internal.h"

namespace os_task_impl {

// pre: interrupts disabled. The priority a call addresses, OS_PRIO_SELF
// resolved to the caller's.
static INT8U resolve(INT8U prio) noexcept {
    OS_ASSERT_CRITICAL();
    OS_ASSERT(prio != OS_PRIO_SELF || OSTCBCur != nullptr, "OS_PRIO_SELF needs a current task");
    return prio == OS_PRIO_SELF ? OSTCBCur->OSTCBPrio : prio;
}

// The first check of the services that may address any task, or the
// caller by OS_PRIO_SELF.
constexpr bool addresses_a_task(INT8U prio) noexcept {
    return prio <= OS_LOWEST_PRIO || prio == OS_PRIO_SELF;
}

// The first two checks of delete, delete request and suspend: the idle task
// is refused with the service's own code, every priority past the
// statistics task's but OS_PRIO_SELF as invalid.
constexpr INT8U spare_idle(INT8U prio, INT8U idle_err) noexcept {
    if (prio == OS_TASK_IDLE_PRIO) {
        return idle_err;
    }
    if (prio > OS_TASK_STAT_PRIO && prio != OS_PRIO_SELF) {
        return OS_ERR_PRIO_INVALID;
    }
    return OS_ERR_NONE;
}

// Steps 1 to 4 of both create services: accepts and reserves the priority.
// After the priority checks, args_err (OS_ERR_NONE when the arguments are
// fine) refuses a task that would crash at its first instruction (no
// function) or at its creation (no stack), or whose stack clear would write
// past its array.
static INT8U reserve(INT8U prio, INT8U args_err) noexcept {
    if (prio > OS_LOWEST_PRIO) {
        return OS_ERR_PRIO_INVALID;
    }
    orvalk::Critical cs;
    if (OSIntNesting > 0u) {
        return OS_ERR_TASK_CREATE_ISR;
    }
    if (OSTCBPrioTbl[prio] != nullptr) {
        return OS_ERR_PRIO_EXIST;
    }
    if (args_err != OS_ERR_NONE) {
        return args_err;
    }
    OSTCBPrioTbl[prio] = OS_TCB_RESERVED;
    return OS_ERR_NONE;
}

// The argument checks of OSTaskCreateExt after the priority's. The stack's
// bottom is used only to clear and to check the stack; then the kernel
// clears and scans stk_size elements from pbos, which must lie at or below
// ptos, the top the creator gave, or the clear writes past its array (a
// size given in bytes, the two ends swapped).
static INT8U ext_args_err(OS_TASK_FN task, const OS_STK *ptos, const OS_STK *pbos, INT32U stk_size,
                          INT16U opt) noexcept {
    const bool checked = (opt & OS_TASK_OPT_STK_CHK) != 0u;
    if (task == nullptr || ptos == nullptr || (checked && pbos == nullptr)) {
        return OS_ERR_TASK_NULL_PTR;
    }
    if (checked && stk_size > 0u &&
        (pbos > ptos || stk_size - 1u > static_cast<uintptr_t>(ptos - pbos))) {
        return OS_ERR_TASK_STK_SIZE;
    }
    return OS_ERR_NONE;
}

// The end of both create services: schedule on success, give the
// reservation back on failure.
static INT8U finish_create(INT8U prio, INT8U err) noexcept {
    if (err == OS_ERR_NONE) {
        if (OSRunning == 1u) {
            OS_Sched();
        }
    } else {
        orvalk::Critical cs;
        OSTCBPrioTbl[prio] = nullptr;
    }
    return err;
}

// The checks both name services share after err, in their order.
static bool name_checks_ok(INT8U prio, const INT8U *pname, INT8U *err) noexcept {
    if (!addresses_a_task(prio)) {
        *err = OS_ERR_PRIO_INVALID;
        return false;
    }
    if (pname == nullptr) {
        *err = OS_ERR_PNAME_NULL;
        return false;
    }
    if (orvalk::self_without_caller(prio)) {
        *err = OS_ERR_NOT_STARTED;
        return false;
    }
    return true;
}

// pre: interrupts disabled. The refusals of a deletion that the priority
// checks cannot see. An owner of a mutex is kept: the mutex would name a
// freed block as its owner (and a raised owner's block would be freed
// under both its priorities), and whatever the mutex guards may be half
// updated, so handing it to the next waiter is no better. A task deleting
// itself with the scheduler locked would go on running on a freed block.
static INT8U deletable(const OS_TCB *ptcb) noexcept {
    OS_ASSERT_CRITICAL();
    if (orvalk::owns_mutex(ptcb)) {
        return OS_ERR_TASK_DEL_MUTEX;
    }
    if (ptcb == OSTCBCur && OSLockNesting > 0u) {
        return OS_ERR_TASK_DEL_LOCKED;
    }
    return OS_ERR_NONE;
}

// pre: interrupts disabled. Takes the block out of OSTCBList; it always has
// a successor, since the idle task is last and is never deleted.
static void unlink(OS_TCB *ptcb) noexcept {
    OS_ASSERT_CRITICAL();
    OS_ASSERT(ptcb->OSTCBNext != nullptr, "the idle task is last and never unlinked");
    if (ptcb->OSTCBPrev == nullptr) {
        ptcb->OSTCBNext->OSTCBPrev = nullptr;
        OSTCBList = ptcb->OSTCBNext;
    } else {
        ptcb->OSTCBPrev->OSTCBNext = ptcb->OSTCBNext;
        ptcb->OSTCBNext->OSTCBPrev = ptcb->OSTCBPrev;
    }
}

// pre: interrupts disabled. The first half of a deletion: the task is
// taken off the ready list and out of whatever it waits for, and left
// neither delayed nor pending, so that no tick or post finds it again.
static void detach(OS_TCB *ptcb) noexcept {
    OS_ASSERT_CRITICAL();
    orvalk::rdy_remove(ptcb);
    if (ptcb->OSTCBEventPtr != nullptr) {
        orvalk::wait_remove(ptcb->OSTCBEventPtr, ptcb);
    }
    if (ptcb->OSTCBFlagNode != nullptr) {
        OS_FlagUnlink(ptcb->OSTCBFlagNode);
    }
    ptcb->OSTCBDly = 0u;
    ptcb->OSTCBStat = OS_STAT_RDY;
    ptcb->OSTCBStatPend = OS_STAT_PEND_OK;
}

// pre: interrupts disabled. The second half: the hook sees the block
// still whole; then prio (the task's entry in OSTCBPrioTbl) is free and the
// block back on the free list, nameless.
static void release(OS_TCB *ptcb, INT8U prio) noexcept {
    OS_ASSERT_CRITICAL();
    OSTaskDelHook(ptcb);
    OS_REC(OS_RecTask(OS_REC_DELETE, ptcb, 0u));
    --OSTaskCtr;
    OSTCBPrioTbl[prio] = nullptr;
    unlink(ptcb);
    ptcb->OSTCBNext = OSTCBFreeList;
    OSTCBFreeList = ptcb;
    orvalk::name_reset(ptcb->OSTCBTaskName);
}

} // namespace os_task_impl

INT8U OSTaskCreate(OS_TASK_FN task, void *p_arg, OS_STK *ptos, INT8U prio) {
    const INT8U err = os_task_impl::reserve(
        prio, task != nullptr && ptos != nullptr ? OS_ERR_NONE : OS_ERR_TASK_NULL_PTR);
    if (err != OS_ERR_NONE) {
        return err;
    }
    OS_STK *sp = OSTaskStkInit(task, p_arg, ptos, 0u);
    return os_task_impl::finish_create(prio, OS_TCBInit(prio, sp, nullptr, 0u, 0u, nullptr, 0u));
}

INT8U OSTaskCreateExt(OS_TASK_FN task, void *p_arg, OS_STK *ptos, INT8U prio, INT16U id,
                      OS_STK *pbos, INT32U stk_size, void *pext, INT16U opt) {
    const INT8U err =
        os_task_impl::reserve(prio, os_task_impl::ext_args_err(task, ptos, pbos, stk_size, opt));
    if (err != OS_ERR_NONE) {
        return err;
    }
    OS_TaskStkClr(pbos, stk_size, opt);
    OS_STK *sp = OSTaskStkInit(task, p_arg, ptos, opt);
    return os_task_impl::finish_create(prio, OS_TCBInit(prio, sp, pbos, id, stk_size, pext, opt));
}

void OS_TaskStkClr(OS_STK *pbos, INT32U size, INT16U opt) {
    if ((opt & OS_TASK_OPT_STK_CHK) == 0u || (opt & OS_TASK_OPT_STK_CLR) == 0u) {
        return;
    }
    for (INT32U i = 0u; i < size; ++i) {
        pbos[i] = 0u;
    }
}

INT8U OSTaskDel(INT8U prio) {
    if (OSIntNesting > 0u) {
        return OS_ERR_TASK_DEL_ISR;
    }
    INT8U err = os_task_impl::spare_idle(prio, OS_ERR_TASK_DEL_IDLE);
    if (err != OS_ERR_NONE) {
        return err;
    }
    if (orvalk::self_without_caller(prio)) {
        return OS_ERR_NOT_STARTED;
    }
    orvalk::Critical cs;
    prio = os_task_impl::resolve(prio);
    // OS_PRIO_SELF from the idle task's own hook would take the one task
    // that is always ready out of the ready list.
    if (prio == OS_TASK_IDLE_PRIO) {
        return OS_ERR_TASK_DEL_IDLE;
    }
    OS_TCB *ptcb = orvalk::task_at(prio, {OS_ERR_TASK_NOT_EXIST, OS_ERR_TASK_DEL_RESERVED}, &err);
    if (ptcb == nullptr) {
        return err;
    }
    err = os_task_impl::deletable(ptcb);
    if (err != OS_ERR_NONE) {
        return err;
    }
    os_task_impl::detach(ptcb);
    // Only a level this call added is taken away again: a caller already at
    // the saturated 255 must not come back with one level of its own lock
    // silently released.
    const bool locked_here = OSLockNesting < 255u;
    if (locked_here) {
        ++OSLockNesting;
    }
    // Let pending interrupts in; the lock keeps any of them from switching.
    cs.leave();
    OS_Dummy();
    {
        orvalk::Critical again;
        if (locked_here && OSLockNesting > 0u) {
            --OSLockNesting;
        }
        os_task_impl::release(ptcb, prio);
    }
    if (OSRunning == 1u) {
        OS_Sched();
    }
    return OS_ERR_NONE;
}

INT8U OSTaskDelReq(INT8U prio) {
    INT8U err = os_task_impl::spare_idle(prio, OS_ERR_TASK_DEL_IDLE);
    if (err != OS_ERR_NONE) {
        return err;
    }
    if (orvalk::self_without_caller(prio)) {
        return OS_ERR_NOT_STARTED;
    }
    orvalk::Critical cs;
    if (prio == OS_PRIO_SELF) {
        return OSTCBCur->OSTCBDelReq;
    }
    OS_TCB *ptcb = orvalk::task_at(prio, {OS_ERR_TASK_NOT_EXIST, OS_ERR_TASK_DEL_RESERVED}, &err);
    if (ptcb == nullptr) {
        return err;
    }
    ptcb->OSTCBDelReq = OS_ERR_TASK_DEL_REQ;
    return OS_ERR_NONE;
}

INT8U OSTaskSuspend(INT8U prio) {
    INT8U err = os_task_impl::spare_idle(prio, OS_ERR_TASK_SUSPEND_IDLE);
    if (err != OS_ERR_NONE) {
        return err;
    }
    if (orvalk::self_without_caller(prio)) {
        return OS_ERR_NOT_STARTED;
    }
    orvalk::Critical cs;
    // Before OSStart there is no current task to compare with.
    const bool self = prio == OS_PRIO_SELF || (OSTCBCur != nullptr && prio == OSTCBCur->OSTCBPrio);
    prio = os_task_impl::resolve(prio);
    // As for deletion: the idle task must never leave the ready list.
    if (prio == OS_TASK_IDLE_PRIO) {
        return OS_ERR_TASK_SUSPEND_IDLE;
    }
    OS_TCB *ptcb = orvalk::task_at(prio, {OS_ERR_TASK_SUSPEND_PRIO, OS_ERR_TASK_NOT_EXIST}, &err);
    if (ptcb == nullptr) {
        return err;
    }
    orvalk::rdy_remove(ptcb);
    ptcb->OSTCBStat = static_cast<INT8U>(ptcb->OSTCBStat | OS_STAT_SUSPEND);
    OS_REC(OS_RecTask(OS_REC_SUSPEND, ptcb, 0u));
    cs.leave();
    if (self) {
        OS_Sched();
    }
    return OS_ERR_NONE;
}

INT8U OSTaskResume(INT8U prio) {
    if (prio > OS_TASK_STAT_PRIO) {
        return OS_ERR_PRIO_INVALID;
    }
    orvalk::Critical cs;
    INT8U err = OS_ERR_NONE;
    OS_TCB *ptcb = orvalk::task_at(prio, {OS_ERR_TASK_RESUME_PRIO, OS_ERR_TASK_NOT_EXIST}, &err);
    if (ptcb == nullptr) {
        return err;
    }
    if ((ptcb->OSTCBStat & OS_STAT_SUSPEND) == 0u) {
        return OS_ERR_TASK_NOT_SUSPENDED;
    }
    ptcb->OSTCBStat = static_cast<INT8U>(ptcb->OSTCBStat & ~OS_STAT_SUSPEND);
    OS_REC(OS_RecTask(OS_REC_RESUME, ptcb, 0u));
    if (ptcb->OSTCBStat == OS_STAT_RDY && ptcb->OSTCBDly == 0u) {
        orvalk::rdy_insert(ptcb);
        cs.leave();
        if (OSRunning == 1u) {
            OS_Sched();
        }
    }
    return OS_ERR_NONE;
}

INT8U OSTaskNameGet(INT8U prio, INT8U *pname, INT8U *err) {
    if (err == nullptr || !os_task_impl::name_checks_ok(prio, pname, err)) {
        return 0u;
    }
    orvalk::Critical cs;
    OS_TCB *ptcb = orvalk::task_at(os_task_impl::resolve(prio), orvalk::kTaskNotExist, err);
    return ptcb != nullptr ? orvalk::name_get(pname, ptcb->OSTCBTaskName, err) : 0u;
}

void OSTaskNameSet(INT8U prio, INT8U *pname, INT8U *err) {
    if (err == nullptr || !os_task_impl::name_checks_ok(prio, pname, err)) {
        return;
    }
    orvalk::Critical cs;
    OS_TCB *ptcb = orvalk::task_at(os_task_impl::resolve(prio), orvalk::kTaskNotExist, err);
    if (ptcb != nullptr) {
        orvalk::name_set(ptcb->OSTCBTaskName, OS_TASK_NAME_SIZE, pname, OS_ERR_TASK_NAME_TOO_LONG,
                         err);
    }
}

INT8U OSTaskStkChk(INT8U prio, OS_STK_DATA *p_stk_data) {
    if (!os_task_impl::addresses_a_task(prio)) {
        return OS_ERR_PRIO_INVALID;
    }
    if (p_stk_data == nullptr) {
        return OS_ERR_PDATA_NULL;
    }
    p_stk_data->OSFree = 0u;
    p_stk_data->OSUsed = 0u;
    if (orvalk::self_without_caller(prio)) {
        return OS_ERR_NOT_STARTED;
    }
    orvalk::Critical cs;
    INT8U err = OS_ERR_NONE;
    const OS_TCB *ptcb = orvalk::task_at(os_task_impl::resolve(prio), orvalk::kTaskNotExist, &err);
    if (ptcb == nullptr) {
        return err;
    }
    if ((ptcb->OSTCBOpt & OS_TASK_OPT_STK_CHK) == 0u) {
        return OS_ERR_TASK_OPT;
    }
    const INT32U size = ptcb->OSTCBStkSize;
    const OS_STK *pchk = ptcb->OSTCBStkBottom;
    cs.leave();
    // The initial frame always leaves a non-zero word below the top, but the
    // count is bounded by the size all the same, so that a stack whose frame
    // was overwritten with zeros cannot send the scan past its end.
    INT32U nfree = 0u;
    while (nfree < size && pchk[nfree] == 0u) {
        ++nfree;
    }
    p_stk_data->OSFree = nfree * sizeof(OS_STK);
    p_stk_data->OSUsed = (size - nfree) * sizeof(OS_STK);
    return OS_ERR_NONE;
}

INT8U OSTaskQuery(INT8U prio, OS_TCB *p_task_data) {
    if (!os_task_impl::addresses_a_task(prio)) {
        return OS_ERR_PRIO_INVALID;
    }
    if (p_task_data == nullptr) {
        return OS_ERR_PDATA_NULL;
    }
    if (orvalk::self_without_caller(prio)) {
        return OS_ERR_NOT_STARTED;
    }
    orvalk::Critical cs;
    INT8U err = OS_ERR_NONE;
    OS_TCB *ptcb =
        orvalk::task_at(os_task_impl::resolve(prio), {OS_ERR_PRIO, OS_ERR_TASK_NOT_EXIST}, &err);
    if (ptcb == nullptr) {
        return err;
    }
    OS_MemCopy(reinterpret_cast<INT8U *>(p_task_data), reinterpret_cast<INT8U *>(ptcb),
               sizeof(OS_TCB));
    return OS_ERR_NONE;
}
