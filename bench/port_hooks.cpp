/*
 * port_hooks.cpp - the application hooks of the benchmark programs that run
 * on the Linux port. They do what the demonstration's hooks do where that
 * changes the port's behaviour: the idle hook sleeps 10 ms per pass, so that
 * an idle system leaves the host's processor alone and the service threads
 * find the idle task asleep, as they do under the demonstration. A program
 * may turn the sleep off (port_hooks.h) to see what waking the idle task
 * costs.
 */
#include <time.h>

#include "orvalk.h"
#include "port_hooks.h"

namespace bench {
bool idle_hook_sleeps = true;
void (*tick_hook)() = nullptr;
} // namespace bench

extern "C" void OSTaskIdleHook(void) {
    if (bench::idle_hook_sleeps) {
        struct timespec ts = {0, 10000000};
        nanosleep(&ts, nullptr);
    }
}

extern "C" void OSInitHookEnd(void) {}
extern "C" void OSTaskStatHook(void) {}
extern "C" void OSTaskSwHook(void) {}
extern "C" void OSTimeTickHook(void) {
    if (bench::tick_hook != nullptr) {
        bench::tick_hook();
    }
}
extern "C" void OSTaskCreateHook(OS_TCB *ptcb) { (void)ptcb; }
extern "C" void OSTaskDelHook(OS_TCB *ptcb) { (void)ptcb; }
