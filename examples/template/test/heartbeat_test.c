/*
 * heartbeat_test.c - the heartbeat task on the simulation port: each case
 * starts a fresh kernel, drives the clock tick by tick (and wakes the task
 * at one tick if the case says so), and compares the task's last report.
 */
#include <stdio.h>

#include "heartbeat.h"
#include "orvalk.h"
#include "os_sim.h"

#define NO_WAKE 0u

struct heartbeat_case {
    const char *what;
    INT32U ticks;              /* clock ticks after OSStart */
    INT32U wake_at;            /* AppWake right after this tick (NO_WAKE: none) */
    INT32U beats, wakes, time; /* the last report */
};

static const struct heartbeat_case cases[] = {
    {"no beat before the period is over", 24u, NO_WAKE, 0u, 0u, 0u},
    {"the first beat after APP_BEAT_TICKS", 25u, NO_WAKE, 1u, 0u, 25u},
    {"two beats a second", 50u, NO_WAKE, 2u, 0u, 50u},
    {"ten beats in five seconds", 250u, NO_WAKE, 10u, 0u, 250u},
    {"a wake ends the wait at once", 10u, 10u, 0u, 1u, 10u},
    {"a wake starts the period again", 34u, 10u, 0u, 1u, 10u},
    {"the next beat a period after the wake", 35u, 10u, 1u, 1u, 35u},
};

static APP_STATUS Last;
static INT32U Reports;
static INT32U BadReports; /* reports whose counts do not add up */

static void Record(const APP_STATUS *status) {
    Reports++;
    if (status->beats + status->wakes != Reports) {
        BadReports++;
    }
    Last = *status;
}

static int run_case(const struct heartbeat_case *c) {
    INT8U err;
    INT32U t;
    Last.beats = Last.wakes = Last.time = 0u;
    Reports = BadReports = 0u;
    OSInit();
    err = AppHeartbeatCreate(Record);
    if (err != OS_ERR_NONE) {
        printf("FAIL %s: AppHeartbeatCreate returned %u\n", c->what, (unsigned)err);
        return 0;
    }
    OSStart(); /* returns once the task waits */
    for (t = 1u; t <= c->ticks; ++t) {
        OSSimTick();
        if (t == c->wake_at && AppWake() != OS_ERR_NONE) {
            printf("FAIL %s: AppWake refused\n", c->what);
            return 0;
        }
    }
    if (Last.beats != c->beats || Last.wakes != c->wakes || Last.time != c->time ||
        BadReports != 0u) {
        printf("FAIL %s: beats %lu wakes %lu at %lu (expected %lu %lu at %lu), %lu bad reports\n",
               c->what, (unsigned long)Last.beats, (unsigned long)Last.wakes,
               (unsigned long)Last.time, (unsigned long)c->beats, (unsigned long)c->wakes,
               (unsigned long)c->time, (unsigned long)BadReports);
        return 0;
    }
    if (OSSimFaultCount() != 0u) {
        printf("FAIL %s: port fault: %s\n", c->what, OSSimFaultText());
        return 0;
    }
    return 1;
}

int main(void) {
    size_t i, passed = 0u, n = sizeof cases / sizeof cases[0];
    for (i = 0u; i < n; ++i) {
        passed += (size_t)run_case(&cases[i]);
    }
    printf("heartbeat_test: %lu of %lu cases passed\n", (unsigned long)passed, (unsigned long)n);
    return passed == n ? 0 : 1;
}
