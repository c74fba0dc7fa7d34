/*
 * heartbeat.h - the application's one task.
 *
 * The heartbeat task waits on its semaphore for at most APP_BEAT_TICKS: a
 * wait that times out is a beat, a post (AppWake) a wake. After each it
 * hands the counts to the application's report function.
 */
#ifndef APP_HEARTBEAT_H
#define APP_HEARTBEAT_H

#include "orvalk.h"

#define APP_TASK_PRIO 10u
#define APP_BEAT_TICKS (OS_TICKS_PER_SEC / 2u) /* 25 ticks: two beats a second */

typedef struct {
    INT32U beats; /* waits that timed out */
    INT32U wakes; /* waits ended by AppWake */
    INT32U time;  /* OSTimeGet() when the wait ended */
} APP_STATUS;

typedef void (*APP_REPORT_FN)(const APP_STATUS *status);

/* Creates the semaphore and the task; report runs in the task after every
 * beat and wake. Returns OS_ERR_NONE, or the kernel's error (nothing is
 * created then). Before OSStart or from a task, once per OSInit. */
INT8U AppHeartbeatCreate(APP_REPORT_FN report);

/* Ends the current wait at once, as a wake. From a task or an interrupt
 * handler. OS_ERR_NONE, or OS_ERR_SEM_OVF when many wakes are pending. */
INT8U AppWake(void);

#endif /* APP_HEARTBEAT_H */
