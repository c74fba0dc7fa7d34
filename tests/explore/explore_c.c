/*
 * explore_c.c - the explorer from a plain C program (C11, no test
 * framework): a counter shared by a task and an interrupt handler, updated
 * by the task in two steps. The explorer must find the lost update (one
 * interrupt, between the steps) and pass the fixed version, whose task
 * updates inside a critical section.
 */
#include <stdio.h>
#include <string.h>

#include "orvalk.h"
#include "os_explore.h"

static OS_STK TaskStk[512];
static int Fixed;
static INT32U Counter, Ticks;

static void CountIsr(void *arg) {
    (void)arg;
    Counter++;
    Ticks++;
}

static void Counting(void *arg) {
    int i;
    (void)arg;
    for (i = 0; i < 4; i++) {
        if (Fixed) {
            OSDisableInterruptFlag();
            Counter++;
            OSEnableInterruptFlag();
        } else {
            INT32U c = Counter;
            OSSimPoint(); /* the handler may run here */
            Counter = c + 1u;
        }
    }
    for (;;) {
        OSTaskSuspend(OS_PRIO_SELF);
    }
}

static int Scenario(void *arg) {
    Fixed = *(int *)arg;
    Counter = Ticks = 0u;
    OSInit();
    OSTaskCreate(Counting, NULL, &TaskStk[511], 10u);
    OSStart();
    if (Counter != 4u + Ticks) {
        OSExploreReason("an update of the counter was lost");
        return 1;
    }
    return 0;
}

static const OS_EXPLORE_SOURCE Sources[] = {{"count", 2u, CountIsr, NULL, 2u}};

int main(void) {
    int faulty = 0, fixed = 1, ok = 1;
    OS_EXPLORE_SCENARIO sc = {"c_lost_update", Scenario, &faulty, 0u, Sources, 1u};
    OS_EXPLORE_OPTIONS opt;
    OS_EXPLORE_RESULT res;
    OSExploreDefaults(&opt);
    opt.replay = NULL;
    if (OSExplore(&sc, &opt, &res) != OS_EXPLORE_FAIL || res.interrupts != 1u ||
        strcmp(res.text, "an update of the counter was lost") != 0) {
        printf("explore_c: FAIL: the lost update was not found (%s)\n", res.text);
        ok = 0;
    }
    opt.replay = res.shrunk;
    if (ok && OSExplore(&sc, &opt, &res) != OS_EXPLORE_FAIL) {
        printf("explore_c: FAIL: the token did not replay the failure\n");
        ok = 0;
    }
    opt.replay = NULL;
    sc.arg = &fixed;
    if (OSExplore(&sc, &opt, &res) != OS_EXPLORE_PASS) {
        printf("explore_c: FAIL: the fixed version failed (%s)\n", res.text);
        ok = 0;
    }
    printf("explore_c: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
