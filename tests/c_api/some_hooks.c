/*
 * An application that writes two of the seven hooks and takes the other
 * five from Orvalk::default_hooks: it links, and its own two are the ones
 * that run.
 */
#include <stdio.h>

#include "orvalk.h"
#include "os_sim.h"

static unsigned idle_calls;
static unsigned tick_calls;

void OSTaskIdleHook(void) { ++idle_calls; }

void OSTimeTickHook(void) { ++tick_calls; }

int main(void) {
    OSInit();
    OSStart();
    OSSimIdle(3u);
    OSSimTicks(2u);
    int ok = idle_calls == 3u && tick_calls == 2u && OSSimFaultCount() == 0u;
    printf("some_hooks: %s (idle hook %u calls, tick hook %u)\n", ok ? "PASS" : "FAIL", idle_calls,
           tick_calls);
    return ok ? 0 : 1;
}
