/*
 * button.c - the button task and its interrupt handler (see button.h).
 *
 * The first version shared a flag: the handler set it and resumed the task,
 * and the task suspended itself whenever it found the flag clear. A press
 * that arrives after the check and before the suspension resumes a task
 * that is not suspended yet; the task then suspends with the press noted
 * and never handles it: a lost wake-up. It is kept below, built only with
 * APP_BUTTON_LOST_WAKEUP, so that the template's test shows the explorer
 * finding it. The fix: a semaphore, which counts a post that comes before
 * the wait.
 */
#include "button.h"

#include <stddef.h>

static OS_STK ButtonStk[512];
static INT32U Presses;
static INT32U Handled;

#ifdef APP_BUTTON_LOST_WAKEUP

static volatile INT8U Pressed; /* set by the handler, cleared by the task */
static INT32U IdleSince;

void AppButtonIsr(void *arg) {
    (void)arg;
    Presses++;
    Pressed = 1u;
    (void)OSTaskResume(APP_BUTTON_PRIO);
}

static void ButtonTask(void *p_arg) {
    (void)p_arg;
    for (;;) {
        if (Pressed == 0u) {
            IdleSince = OSTimeGet(); /* the press can arrive here */
            (void)OSTaskSuspend(OS_PRIO_SELF);
        }
        Pressed = 0u;
        Handled++;
    }
}

static INT8U ButtonInit(void) {
    Pressed = 0u;
    IdleSince = 0u;
    return OS_ERR_NONE;
}

#else

static OS_EVENT *PressSem; /* one post per press */

void AppButtonIsr(void *arg) {
    (void)arg;
    Presses++;
    (void)OSSemPost(PressSem);
}

static void ButtonTask(void *p_arg) {
    INT8U err;
    (void)p_arg;
    for (;;) {
        OSSemPend(PressSem, 0u, &err);
        Handled++;
    }
}

static INT8U ButtonInit(void) {
    PressSem = OSSemCreate(0u);
    return PressSem != NULL ? OS_ERR_NONE : OS_ERR_PEVENT_NULL;
}

#endif

INT8U AppButtonCreate(void) {
    INT8U err = ButtonInit();
    Presses = 0u;
    Handled = 0u;
    if (err != OS_ERR_NONE) {
        return err;
    }
    err = OSTaskCreate(ButtonTask, NULL, &ButtonStk[511], APP_BUTTON_PRIO);
    if (err == OS_ERR_NONE) {
        OSTaskNameSet(APP_BUTTON_PRIO, (INT8U *)"Button", &err);
    }
    return err;
}

INT32U AppButtonPresses(void) { return Presses; }
INT32U AppButtonHandled(void) { return Handled; }
