/*
 * c_api.c - a C11 program against the public headers: it takes the address
 * of every function that orvalk.h, os_port_contract.h and os_sim.h declare
 * (so each must exist with C linkage), supplies the application hooks in C,
 * and runs a short scenario on the simulation port. Prints one line and exits 0 on success.
 */
#include <stdio.h>

#include "orvalk.h"
#include "os_port_contract.h"
#include "os_rec.h"
#include "os_sim.h"

/* Every converted pointer goes through void (*)(void), the type that any
 * function pointer may be cast to and from without a warning. */
typedef void (*any_fn)(void);
#define FN(name) \
    { #name, (any_fn)(name) }

struct entry {
    const char *name;
    any_fn fn;
};

static const struct entry every_function[] = {
    FN(OSVersion),
    FN(OSInit),
    FN(OSStart),
    FN(OSStatInit),
    FN(OSIntEnter),
    FN(OSIntExit),
    FN(OSSchedLock),
    FN(OSSchedUnlock),
    FN(OS_Sched),
    FN(OS_SchedNew),
    FN(OS_Dummy),
    FN(OS_TCBInit),
    FN(OS_TaskIdle),
    FN(OS_TaskStat),
    FN(OS_TaskStatStkChk),
    FN(OS_InitMisc),
    FN(OS_InitRdyList),
    FN(OS_InitTCBList),
    FN(OS_InitTaskIdle),
    FN(OS_InitTaskStat),
    FN(OS_MemClr),
    FN(OS_MemCopy),
    FN(OS_StrCopy),
    FN(OS_StrLen),
    FN(OS_KernelCheck),
    FN(OS_InitEventList),
    FN(OS_EventWaitListInit),
    FN(OS_EventTaskWait),
    FN(OS_EventTaskRdy),
    FN(OS_EventTOAbort),
    FN(OSEventNameGet),
    FN(OSEventNameSet),
    FN(OSTaskCreate),
    FN(OSTaskCreateExt),
    FN(OSTaskDel),
    FN(OSTaskDelReq),
    FN(OSTaskSuspend),
    FN(OSTaskResume),
    FN(OSTaskNameGet),
    FN(OSTaskNameSet),
    FN(OSTaskStkChk),
    FN(OSTaskQuery),
    FN(OS_TaskStkClr),
    FN(OSTimeTick),
    FN(OSTimeDly),
    FN(OSTimeDlyHMSM),
    FN(OSTimeDlyResume),
    FN(OSTimeGet),
    FN(OSTimeSet),
    FN(OSSemCreate),
    FN(OSSemAccept),
    FN(OSSemPend),
    FN(OSSemPendAbort),
    FN(OSSemPost),
    FN(OSSemSet),
    FN(OSSemQuery),
    FN(OSSemDel),
    FN(OS_QInit),
    FN(OSQCreate),
    FN(OSQAccept),
    FN(OSQPend),
    FN(OSQPendAbort),
    FN(OSQPost),
    FN(OSQPostFront),
    FN(OSQPostOpt),
    FN(OSQFlush),
    FN(OSQQuery),
    FN(OSQDel),
    FN(OSMboxCreate),
    FN(OSMboxAccept),
    FN(OSMboxPend),
    FN(OSMboxPendAbort),
    FN(OSMboxPost),
    FN(OSMboxPostOpt),
    FN(OSMboxQuery),
    FN(OSMboxDel),
    FN(OSMutexCreate),
    FN(OSMutexAccept),
    FN(OSMutexPend),
    FN(OSMutexPost),
    FN(OSMutexQuery),
    FN(OSMutexDel),
    FN(OSMutex_RdyAtPrio),
    FN(OS_FlagInit),
    FN(OSFlagCreate),
    FN(OSFlagDel),
    FN(OSFlagAccept),
    FN(OSFlagPend),
    FN(OSFlagPendGetFlagsRdy),
    FN(OSFlagPost),
    FN(OSFlagQuery),
    FN(OSFlagNameGet),
    FN(OSFlagNameSet),
    FN(OS_FlagUnlink),
    FN(OS_FlagBlock),
    FN(OS_FlagTaskRdy),
    FN(OS_MemInit),
    FN(OSMemCreate),
    FN(OSMemGet),
    FN(OSMemPut),
    FN(OSMemQuery),
    FN(OSMemNameGet),
    FN(OSMemNameSet),
    FN(OSDisableInterruptFlag),
    FN(OSEnableInterruptFlag),
    FN(OSTaskStkInit),
    FN(OSInitHookBegin),
    FN(OSTCBInitHook),
    FN(OSStartHighRdy),
    FN(OSCtxSw),
    FN(OSIntCtxSw),
    FN(OSFatalMisuse),
    FN(OSInterruptsDisabled),
    FN(OSInitHookEnd),
    FN(OSTaskCreateHook),
    FN(OSTaskDelHook),
    FN(OSTaskIdleHook),
    FN(OSTaskStatHook),
    FN(OSTaskSwHook),
    FN(OSTimeTickHook),
    FN(OSSimInterrupt),
    FN(OSSimInterruptLine),
    FN(OSRecStart),
    FN(OSRecFlush),
    FN(OSRecClockSet),
    FN(OSRecCount),
    FN(OSRecDropped),
    FN(OSRecGet),
    FN(OSRecSwitch),
    FN(OSRecIntEnter),
    FN(OSRecIntExit),
    FN(OSSimTick),
    FN(OSSimTicks),
    FN(OSSimTickUntilRun),
    FN(OSSimIdle),
    FN(OSSimIntEnabled),
    FN(OSSimEnterCount),
    FN(OSSimLeaveCount),
    FN(OSSimSwitchCount),
    FN(OSSimInTask),
    FN(OSSimFaultCount),
    FN(OSSimFaultText),
    FN(OSSimFaultClear)};

static unsigned sw_hook_calls;
static unsigned tick_hook_calls;
static char run_order[64];
static size_t run_len;

void OSInitHookEnd(void) {}
void OSTaskCreateHook(OS_TCB *ptcb) { (void)ptcb; }
void OSTaskDelHook(OS_TCB *ptcb) { (void)ptcb; }
void OSTaskIdleHook(void) {}
void OSTaskStatHook(void) {}
void OSTaskSwHook(void) { ++sw_hook_calls; }
void OSTimeTickHook(void) { ++tick_hook_calls; }

static OS_STK stk_a[256];
static OS_STK stk_b[256];
static OS_EVENT *sem;

static void mark(char c) {
    if (run_len + 1u < sizeof run_order) {
        run_order[run_len++] = c;
        run_order[run_len] = '\0';
    }
}

static void task_a(void *p_arg) {
    INT8U err;
    (void)p_arg;
    for (;;) {
        OSSemPend(sem, 0u, &err);
        mark('a');
    }
}

static void task_b(void *p_arg) {
    (void)p_arg;
    for (;;) {
        mark('b');
        (void)OSSemPost(sem);
        OSTimeDly(2u);
    }
}

static int check(int ok, const char *what) {
    if (!ok) {
        printf("c_api: FAIL: %s\n", what);
    }
    return ok;
}

int main(void) {
    int ok = 1;
    size_t i;
    for (i = 0; i < sizeof every_function / sizeof every_function[0]; ++i) {
        if (every_function[i].fn == NULL) {
            printf("c_api: FAIL: %s has no address\n", every_function[i].name);
            ok = 0;
        }
    }
    ok &= check(OSVersion() == 284u, "version");
    OSInit();
    sem = OSSemCreate(0u);
    ok &= check(sem != NULL, "semaphore");
    ok &= check(OSTaskCreate(task_a, NULL, &stk_a[255], 10u) == OS_ERR_NONE, "create a");
    ok &= check(OSTaskCreate(task_b, NULL, &stk_b[255], 11u) == OS_ERR_NONE, "create b");
    OSStart();
    OSSimTicks(4u);
    ok &= check(tick_hook_calls == 4u, "tick hook");
    ok &= check(sw_hook_calls > 0u, "switch hook");
    ok &= check(OSTimeGet() == 4u, "time");
    printf("run order %s\n", run_order);
    ok &= check(run_order[0] == 'b' && run_order[1] == 'a' && run_order[2] == 'b' &&
                    run_order[3] == 'a' && run_order[4] == 'b' && run_order[5] == 'a' &&
                    run_order[6] == '\0',
                "run order");
    ok &= check(OSSimFaultCount() == 0u, OSSimFaultText());
    ok &= check(OS_KernelCheck() == NULL, "kernel consistency");
    printf("c_api: %s (%u functions referenced)\n", ok ? "PASS" : "FAIL",
           (unsigned)(sizeof every_function / sizeof every_function[0]));
    return ok ? 0 : 1;
}
