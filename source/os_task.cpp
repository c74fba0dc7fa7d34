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
    return prio == OS_PRIO_SELF ? OSTCBCur->OSTCBPrio : prio;
}

// Steps 1 to 4 of both create services: accepts and reserves the priority.
static INT8U reserve(INT8U prio) noexcept {
    if (prio > OS_LOWEST_PRIO) {
        return OS_ERR_PRIO_INVALID;
    }
    orvalk::enter();
    if (OSIntNesting > 0u) {
        orvalk::leave();
        return OS_ERR_TASK_CREATE_ISR;
    }
    if (OSTCBPrioTbl[prio] != nullptr) {
        orvalk::leave();
        return OS_ERR_PRIO_EXIST;
    }
    OSTCBPrioTbl[prio] = OS_TCB_RESERVED;
    orvalk::leave();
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
        orvalk::enter();
        OSTCBPrioTbl[prio] = nullptr;
        orvalk::leave();
    }
    return err;
}

// pre: interrupts disabled. Takes the block out of OSTCBList; it always has
// a successor, since the idle task is last and is never deleted.
static void unlink(OS_TCB *ptcb) noexcept {
    if (ptcb->OSTCBPrev == nullptr) {
        ptcb->OSTCBNext->OSTCBPrev = nullptr;
        OSTCBList = ptcb->OSTCBNext;
    } else {
        ptcb->OSTCBPrev->OSTCBNext = ptcb->OSTCBNext;
        ptcb->OSTCBNext->OSTCBPrev = ptcb->OSTCBPrev;
    }
}

} // namespace os_task_impl

INT8U OSTaskCreate(OS_TASK_FN task, void *p_arg, OS_STK *ptos, INT8U prio) {
    const INT8U err = os_task_impl::reserve(prio);
    if (err != OS_ERR_NONE) {
        return err;
    }
    OS_STK *sp = OSTaskStkInit(task, p_arg, ptos, 0u);
    return os_task_impl::finish_create(prio, OS_TCBInit(prio, sp, nullptr, 0u, 0u, nullptr, 0u));
}

INT8U OSTaskCreateExt(OS_TASK_FN task, void *p_arg, OS_STK *ptos, INT8U prio, INT16U id,
                      OS_STK *pbos, INT32U stk_size, void *pext, INT16U opt) {
    const INT8U err = os_task_impl::reserve(prio);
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
    if (prio == OS_TASK_IDLE_PRIO) {
        return OS_ERR_TASK_DEL_IDLE;
    }
    if (prio > OS_TASK_STAT_PRIO && prio != OS_PRIO_SELF) {
        return OS_ERR_PRIO_INVALID;
    }
    orvalk::enter();
    prio = os_task_impl::resolve(prio);
    // OS_PRIO_SELF from the idle task's own hook would take the one task
    // that is always ready out of the ready list.
    if (prio == OS_TASK_IDLE_PRIO) {
        orvalk::leave();
        return OS_ERR_TASK_DEL_IDLE;
    }
    OS_TCB *ptcb = OSTCBPrioTbl[prio];
    if (ptcb == nullptr) {
        orvalk::leave();
        return OS_ERR_TASK_NOT_EXIST;
    }
    if (ptcb == OS_TCB_RESERVED) {
        orvalk::leave();
        return OS_ERR_TASK_DEL_RESERVED;
    }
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
    // Only a level this call added is taken away again: a caller already at
    // the saturated 255 must not come back with one level of its own lock
    // silently released.
    const bool locked_here = OSLockNesting < 255u;
    if (locked_here) {
        ++OSLockNesting;
    }
    // Let pending interrupts in; the lock keeps any of them from switching.
    orvalk::leave();
    OS_Dummy();
    orvalk::enter();
    if (locked_here && OSLockNesting > 0u) {
        --OSLockNesting;
    }
    OSTaskDelHook(ptcb);
    OS_REC(OS_RecTask(OS_REC_DELETE, ptcb, 0u));
    --OSTaskCtr;
    OSTCBPrioTbl[prio] = nullptr;
    os_task_impl::unlink(ptcb);
    ptcb->OSTCBNext = OSTCBFreeList;
    OSTCBFreeList = ptcb;
    orvalk::name_reset(ptcb->OSTCBTaskName);
    orvalk::leave();
    if (OSRunning == 1u) {
        OS_Sched();
    }
    return OS_ERR_NONE;
}

INT8U OSTaskDelReq(INT8U prio) {
    if (prio == OS_TASK_IDLE_PRIO) {
        return OS_ERR_TASK_DEL_IDLE;
    }
    if (prio > OS_TASK_STAT_PRIO && prio != OS_PRIO_SELF) {
        return OS_ERR_PRIO_INVALID;
    }
    if (prio == OS_PRIO_SELF) {
        orvalk::enter();
        const INT8U req = OSTCBCur->OSTCBDelReq;
        orvalk::leave();
        return req;
    }
    orvalk::enter();
    OS_TCB *ptcb = OSTCBPrioTbl[prio];
    if (ptcb == nullptr) {
        orvalk::leave();
        return OS_ERR_TASK_NOT_EXIST;
    }
    if (ptcb == OS_TCB_RESERVED) {
        orvalk::leave();
        return OS_ERR_TASK_DEL_RESERVED;
    }
    ptcb->OSTCBDelReq = OS_ERR_TASK_DEL_REQ;
    orvalk::leave();
    return OS_ERR_NONE;
}

INT8U OSTaskSuspend(INT8U prio) {
    if (prio == OS_TASK_IDLE_PRIO) {
        return OS_ERR_TASK_SUSPEND_IDLE;
    }
    if (prio > OS_TASK_STAT_PRIO && prio != OS_PRIO_SELF) {
        return OS_ERR_PRIO_INVALID;
    }
    orvalk::enter();
    bool self = false;
    if (prio == OS_PRIO_SELF) {
        prio = OSTCBCur->OSTCBPrio;
        self = true;
    } else {
        // Before OSStart there is no current task to compare with.
        self = OSTCBCur != nullptr && prio == OSTCBCur->OSTCBPrio;
    }
    // As for deletion: the idle task must never leave the ready list.
    if (prio == OS_TASK_IDLE_PRIO) {
        orvalk::leave();
        return OS_ERR_TASK_SUSPEND_IDLE;
    }
    OS_TCB *ptcb = OSTCBPrioTbl[prio];
    if (ptcb == nullptr) {
        orvalk::leave();
        return OS_ERR_TASK_SUSPEND_PRIO;
    }
    if (ptcb == OS_TCB_RESERVED) {
        orvalk::leave();
        return OS_ERR_TASK_NOT_EXIST;
    }
    orvalk::rdy_remove(ptcb);
    ptcb->OSTCBStat = static_cast<INT8U>(ptcb->OSTCBStat | OS_STAT_SUSPEND);
    OS_REC(OS_RecTask(OS_REC_SUSPEND, ptcb, 0u));
    orvalk::leave();
    if (self) {
        OS_Sched();
    }
    return OS_ERR_NONE;
}

INT8U OSTaskResume(INT8U prio) {
    if (prio > OS_TASK_STAT_PRIO) {
        return OS_ERR_PRIO_INVALID;
    }
    orvalk::enter();
    OS_TCB *ptcb = OSTCBPrioTbl[prio];
    if (ptcb == nullptr) {
        orvalk::leave();
        return OS_ERR_TASK_RESUME_PRIO;
    }
    if (ptcb == OS_TCB_RESERVED) {
        orvalk::leave();
        return OS_ERR_TASK_NOT_EXIST;
    }
    if ((ptcb->OSTCBStat & OS_STAT_SUSPEND) == 0u) {
        orvalk::leave();
        return OS_ERR_TASK_NOT_SUSPENDED;
    }
    ptcb->OSTCBStat = static_cast<INT8U>(ptcb->OSTCBStat & ~OS_STAT_SUSPEND);
    OS_REC(OS_RecTask(OS_REC_RESUME, ptcb, 0u));
    if (ptcb->OSTCBStat == OS_STAT_RDY && ptcb->OSTCBDly == 0u) {
        orvalk::rdy_insert(ptcb);
        orvalk::leave();
        if (OSRunning == 1u) {
            OS_Sched();
        }
    } else {
        orvalk::leave();
    }
    return OS_ERR_NONE;
}

INT8U OSTaskNameGet(INT8U prio, INT8U *pname, INT8U *err) {
    if (err == nullptr) {
        return 0u;
    }
    if (prio > OS_LOWEST_PRIO && prio != OS_PRIO_SELF) {
        *err = OS_ERR_PRIO_INVALID;
        return 0u;
    }
    if (pname == nullptr) {
        *err = OS_ERR_PNAME_NULL;
        return 0u;
    }
    orvalk::enter();
    OS_TCB *ptcb = OSTCBPrioTbl[os_task_impl::resolve(prio)];
    if (!orvalk::is_task(ptcb)) {
        orvalk::leave();
        *err = OS_ERR_TASK_NOT_EXIST;
        return 0u;
    }
    const INT8U len = OS_StrCopy(pname, ptcb->OSTCBTaskName);
    orvalk::leave();
    *err = OS_ERR_NONE;
    return len;
}

void OSTaskNameSet(INT8U prio, INT8U *pname, INT8U *err) {
    if (err == nullptr) {
        return;
    }
    if (prio > OS_LOWEST_PRIO && prio != OS_PRIO_SELF) {
        *err = OS_ERR_PRIO_INVALID;
        return;
    }
    if (pname == nullptr) {
        *err = OS_ERR_PNAME_NULL;
        return;
    }
    orvalk::enter();
    OS_TCB *ptcb = OSTCBPrioTbl[os_task_impl::resolve(prio)];
    if (!orvalk::is_task(ptcb)) {
        orvalk::leave();
        *err = OS_ERR_TASK_NOT_EXIST;
        return;
    }
    if (OS_StrLen(pname) > OS_TASK_NAME_SIZE - 1u) {
        orvalk::leave();
        *err = OS_ERR_TASK_NAME_TOO_LONG;
        return;
    }
    (void)OS_StrCopy(ptcb->OSTCBTaskName, pname);
    orvalk::leave();
    *err = OS_ERR_NONE;
}

INT8U OSTaskStkChk(INT8U prio, OS_STK_DATA *p_stk_data) {
    if (prio > OS_LOWEST_PRIO && prio != OS_PRIO_SELF) {
        return OS_ERR_PRIO_INVALID;
    }
    if (p_stk_data == nullptr) {
        return OS_ERR_PDATA_NULL;
    }
    p_stk_data->OSFree = 0u;
    p_stk_data->OSUsed = 0u;
    orvalk::enter();
    const OS_TCB *ptcb = OSTCBPrioTbl[os_task_impl::resolve(prio)];
    if (!orvalk::is_task(ptcb)) {
        orvalk::leave();
        return OS_ERR_TASK_NOT_EXIST;
    }
    if ((ptcb->OSTCBOpt & OS_TASK_OPT_STK_CHK) == 0u) {
        orvalk::leave();
        return OS_ERR_TASK_OPT;
    }
    const INT32U size = ptcb->OSTCBStkSize;
    const OS_STK *pchk = ptcb->OSTCBStkBottom;
    orvalk::leave();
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
    if (prio > OS_LOWEST_PRIO && prio != OS_PRIO_SELF) {
        return OS_ERR_PRIO_INVALID;
    }
    if (p_task_data == nullptr) {
        return OS_ERR_PDATA_NULL;
    }
    orvalk::enter();
    OS_TCB *ptcb = OSTCBPrioTbl[os_task_impl::resolve(prio)];
    if (ptcb == nullptr) {
        orvalk::leave();
        return OS_ERR_PRIO;
    }
    if (ptcb == OS_TCB_RESERVED) {
        orvalk::leave();
        return OS_ERR_TASK_NOT_EXIST;
    }
    OS_MemCopy(reinterpret_cast<INT8U *>(p_task_data), reinterpret_cast<INT8U *>(ptcb),
               sizeof(OS_TCB));
    orvalk::leave();
    return OS_ERR_NONE;
}
