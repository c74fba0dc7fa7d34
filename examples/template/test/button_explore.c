/*
 * button_explore.c - the button under the explorer: presses delivered at
 * every point of the task's run (at most two per run), every schedule with
 * up to two of them, and every press must be handled.
 *
 *   button_explore                      explores (exit status 1 on a failure)
 *   button_explore --replay TOKEN --record run.json
 *                                       replays a failing schedule, with its timeline
 *
 * OSExploreMain takes the other arguments of os_explore.h (--strategy,
 * --runs, --seconds, --shard K/N, ...).
 */
#include <stddef.h>

#include "button.h"
#include "orvalk.h"
#include "os_explore.h"

static int Scenario(void *arg) {
    (void)arg;
    OSInit();
    if (AppButtonCreate() != OS_ERR_NONE) {
        OSExploreReason("AppButtonCreate failed");
        return 1;
    }
    OSStart();      /* returns once the task waits */
    OSSimTicks(2u); /* and the explorer's presses come meanwhile */
    if (AppButtonHandled() != AppButtonPresses()) {
        OSExploreReason("a press was never handled (lost wake-up)");
        return 1;
    }
    return 0;
}

static const OS_EXPLORE_SOURCE Sources[] = {{"button", 2u, AppButtonIsr, NULL, 2u}};

int main(int argc, char **argv) {
    const OS_EXPLORE_SCENARIO scenario = {"button", Scenario, NULL, 0u, Sources, 1u};
    return OSExploreMain(&scenario, argc, argv);
}
