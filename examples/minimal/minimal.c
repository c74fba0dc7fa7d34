/*
 * minimal.c - the smallest application: one task that waits on a semaphore
 * with a one-second timeout, for ever. This is the program shown in the
 * README; building it keeps that text honest.
 */
#include <stdio.h>

#include "orvalk.h"
#include "os_cpu.h"

static OS_STK BlinkStk[512];
static OS_EVENT *Tick;

static void Blink(void *p_arg) {
    INT8U err;
    (void)p_arg;
    OSStatInit(); /* from the first task, before the others */
    Tick = OSSemCreate(0);
    for (;;) {
        OSSemPend(Tick, 50, &err); /* wait up to one second (50 ticks) */
        printf("tick %lu, err %u\n", (unsigned long)OSTimeGet(), (unsigned)err);
        fflush(stdout);
    }
}

int main(void) {
    OSInit();
    OSTaskCreateExt(Blink, NULL, &BlinkStk[511], 10, 0, &BlinkStk[0], 512, NULL,
                    OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR);
    OSStart(); /* never returns */
    return 0;
}

void OSInitHookEnd(void) {}
void OSTaskCreateHook(OS_TCB *ptcb) { (void)ptcb; }
void OSTaskDelHook(OS_TCB *ptcb) { (void)ptcb; }
/* Like a processor's halt instruction: without it the idle task would spin a
 * whole core of the host while the application waits. */
void OSTaskIdleHook(void) { OSPortIdleWait(); }
void OSTaskStatHook(void) {}
void OSTaskSwHook(void) {}
void OSTimeTickHook(void) {}
