/*
 * port_hooks.cpp - the application hooks of the benchmark programs that run
 * on the Linux port. They do what the demonstration's hooks do where that
 * changes the port's behaviour: the idle hook sleeps 10 ms per pass, so that
 * an idle system leaves the host's processor alone and the service threads
 * find the idle task asleep, as they do under the demonstration. A program
 * may instead keep the idle task busy, to see what waking it costs, or have
 * it wait for interrupts with OSPortIdleWait, as an application built on the
 * README's example does (port_hooks.h).
 */
#include <time.h>

#include "orvalk.h"
#include "os_cpu.h"
#include "port_hooks.h"

namespace bench {
IdleHook idle_hook = IdleHook::Sleep10ms;
void (*tick_hook)() = nullptr;

const char *idle_hook_words() {
    switch (idle_hook) {
    case IdleHook::Busy:
        return ", idle task never sleeping";
    case IdleHook::WaitForInterrupt:
        return ", idle hook waits for interrupts";
    case IdleHook::Sleep10ms:
        break;
    }
    return "";
}
} // namespace bench

extern "C" void OSTaskIdleHook(void) {
    switch (bench::idle_hook) {
    case bench::IdleHook::Sleep10ms: {
        struct timespec ts = {0, 10000000};
        nanosleep(&ts, nullptr);
        break;
    }
    case bench::IdleHook::WaitForInterrupt:
        OSPortIdleWait();
        break;
    case bench::IdleHook::Busy:
        break;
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
