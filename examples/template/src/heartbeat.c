/*
 * heartbeat.c - the heartbeat task (see heartbeat.h).
 */
#include "heartbeat.h"

#include <stddef.h>

static OS_STK HeartbeatStk[512];
static OS_EVENT *WakeSem;
static APP_REPORT_FN Report;
static APP_STATUS Status;

static void Heartbeat(void *p_arg) {
    INT8U err;
    (void)p_arg;
    for (;;) {
        /* Each pass starts a fresh wait of 25 ticks, so a wake at tick 10 moves the next beat to
           tick 35. */
        OSSemPend(WakeSem, APP_BEAT_TICKS, &err);
        if (err == OS_ERR_TIMEOUT) {
            Status.beats++;
        } else {
            Status.wakes++;
        }
        Status.time = OSTimeGet();
        Report(&Status);
    }
}

INT8U AppHeartbeatCreate(APP_REPORT_FN report) {
    INT8U err;
    /* A zero count makes the first pend block instead of counting a wake nobody posted. */
    WakeSem = OSSemCreate(0u);
    if (WakeSem == NULL) {
        return OS_ERR_PEVENT_NULL;
    }
    OSEventNameSet(WakeSem, (INT8U *)"Wake", &err);
    /* Report and the counts must be set before the task exists, since a higher-priority task can
       run during its creation. */
    Report = report;
    Status.beats = 0u;
    Status.wakes = 0u;
    Status.time = 0u;
    /* Stacks grow downward, so the top is element 511 and the bottom element 0. */
    INT8U created =
        OSTaskCreateExt(Heartbeat, NULL, &HeartbeatStk[511], APP_TASK_PRIO, APP_TASK_PRIO,
                        &HeartbeatStk[0], 512u, NULL, OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR);
    if (created != OS_ERR_NONE) {
        (void)OSSemDel(WakeSem, OS_DEL_ALWAYS, &err);
        return created;
    }
    OSTaskNameSet(APP_TASK_PRIO, (INT8U *)"Heartbeat", &err);
    return OS_ERR_NONE;
}

/* Posts are counted, so two before the task runs give two wakes. */
INT8U AppWake(void) { return OSSemPost(WakeSem); }
