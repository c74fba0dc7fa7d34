/*
 * os_time.cpp - the clock tick and the time services.
 *
 * OSTimeTick counts OSTime and every task's OSTCBDly down; it never
 * schedules, the switch to a task it readied is decided once in OSIntExit.
 * A task whose delay runs out while it waits on an object stays on that
 * object's wait list: the pend service takes it off when the task runs.
 */
#include "orvalk.h"
#include "os_internal.h"

namespace os_time_impl {

// The tick-step state machine: whether this tick counts delays down, and
// the state that follows it.
static bool tick_step_processes() noexcept {
    switch (OSTickStepState) {
    case OS_TICK_STEP_DIS:
        return true;
    case OS_TICK_STEP_WAIT:
        return false;
    case OS_TICK_STEP_ONCE:
        OSTickStepState = OS_TICK_STEP_WAIT;
        return true;
    default:
        OSTickStepState = OS_TICK_STEP_DIS;
        return true;
    }
}

// pre: interrupts disabled. The end of a delay or pend timeout: a pend ends
// as timed out; the task is ready unless it is also suspended.
static void end_delay(OS_TCB *ptcb) noexcept {
    OS_ASSERT_CRITICAL();
    if ((ptcb->OSTCBStat & OS_STAT_PEND_ANY) != 0u) {
        OS_REC(OS_RecTimeout(ptcb));
        ptcb->OSTCBStat = static_cast<INT8U>(ptcb->OSTCBStat & ~OS_STAT_PEND_ANY);
        ptcb->OSTCBStatPend = OS_STAT_PEND_TO;
    } else {
        OS_REC(OS_RecTask(OS_REC_WAKE, ptcb, 0u));
        ptcb->OSTCBStatPend = OS_STAT_PEND_OK;
    }
}

} // namespace os_time_impl

void OSTimeTick(void) {
    OSTimeTickHook();
    orvalk::enter();
    OSTime = OSTime + 1u;
    OS_REC(OS_RecValue(OS_REC_TICK, OSPrioCur, OSTime));
    orvalk::leave();
    if (OSRunning != 1u) {
        return;
    }
    if (!os_time_impl::tick_step_processes()) {
        return;
    }
    // One critical section per task, so interrupts are not held off for the
    // whole walk. The idle task is last and never delayed.
    OS_TCB *ptcb = OSTCBList;
    while (ptcb != nullptr && ptcb->OSTCBPrio != OS_TASK_IDLE_PRIO) {
        orvalk::enter();
        if (ptcb->OSTCBDly != 0u) {
            --ptcb->OSTCBDly;
            if (ptcb->OSTCBDly == 0u) {
                os_time_impl::end_delay(ptcb);
                if ((ptcb->OSTCBStat & OS_STAT_SUSPEND) == 0u) {
                    orvalk::rdy_insert(ptcb);
                }
            }
        }
        ptcb = ptcb->OSTCBNext;
        orvalk::leave();
    }
}

void OSTimeDly(INT16U ticks) {
    if (ticks == 0u) {
        return;
    }
    // Without a task to delay there is nothing to take out of the ready
    // list (an interrupt handler would take out the task it interrupted),
    // and no code to return: the system ends here.
    if (OSIntNesting > 0u) {
        OSFatalMisuse("OSTimeDly called at interrupt level");
        return;
    }
    if (orvalk::no_caller_yet()) {
        OSFatalMisuse("OSTimeDly called before OSStart");
        return;
    }
    if (orvalk::caller_is_idle()) {
        OSFatalMisuse("OSTimeDly called by the idle task");
        return;
    }
    orvalk::enter();
    orvalk::rdy_remove(OSTCBCur);
    OSTCBCur->OSTCBDly = ticks;
    OS_REC(OS_RecTask(OS_REC_DELAY, OSTCBCur, ticks));
    orvalk::leave();
    OS_Sched();
}

INT8U OSTimeDlyHMSM(INT8U hours, INT8U minutes, INT8U seconds, INT16U ms) {
    if (hours == 0u && minutes == 0u && seconds == 0u && ms == 0u) {
        return OS_ERR_TIME_ZERO_DLY;
    }
    if (minutes > 59u) {
        return OS_ERR_TIME_INVALID_MINUTES;
    }
    if (seconds > 59u) {
        return OS_ERR_TIME_INVALID_SECONDS;
    }
    if (ms > 999u) {
        return OS_ERR_TIME_INVALID_MS;
    }
    // A delay is a task-level wait: refused where OSTimeDly would end the
    // system.
    if (OSIntNesting > 0u) {
        return OS_ERR_PEND_ISR;
    }
    if (orvalk::no_caller_yet()) {
        return OS_ERR_NOT_STARTED;
    }
    if (orvalk::caller_is_idle()) {
        return OS_ERR_PEND_IDLE;
    }
    // Whole seconds in ticks, plus the milliseconds rounded to the nearest
    // tick (halves up).
    const INT32U ticks =
        (static_cast<INT32U>(hours) * 3600u + static_cast<INT32U>(minutes) * 60u + seconds) *
            OS_TICKS_PER_SEC +
        (static_cast<INT32U>(ms) * OS_TICKS_PER_SEC + 500u) / 1000u;
    // One delay holds at most 65535 ticks: the remainder first, then each
    // 65536 ticks as two delays of 32768.
    auto loops = static_cast<INT16U>(ticks >> 16u);
    OSTimeDly(static_cast<INT16U>(ticks & 0xFFFFu));
    while (loops != 0u) {
        OSTimeDly(32768u);
        OSTimeDly(32768u);
        --loops;
    }
    return OS_ERR_NONE;
}

INT8U OSTimeDlyResume(INT8U prio) {
    if (prio > OS_TASK_STAT_PRIO) {
        return OS_ERR_PRIO_INVALID;
    }
    orvalk::Critical cs;
    INT8U err = OS_ERR_NONE;
    OS_TCB *ptcb = orvalk::task_at(prio, orvalk::kTaskNotExist, &err);
    if (ptcb == nullptr) {
        return err;
    }
    if (ptcb->OSTCBDly == 0u) {
        return OS_ERR_TIME_NOT_DLY;
    }
    ptcb->OSTCBDly = 0u;
    os_time_impl::end_delay(ptcb);
    if ((ptcb->OSTCBStat & OS_STAT_SUSPEND) == 0u) {
        orvalk::rdy_insert(ptcb);
        cs.leave();
        OS_Sched();
    }
    return OS_ERR_NONE;
}

INT32U OSTimeGet(void) {
    orvalk::enter();
    const INT32U ticks = OSTime;
    orvalk::leave();
    return ticks;
}

void OSTimeSet(INT32U ticks) {
    orvalk::enter();
    OSTime = ticks;
    orvalk::leave();
}
