/*
 * port_hooks.h - the switch of the benchmarks' idle hook (port_hooks.cpp).
 */
#ifndef ORVALK_BENCH_PORT_HOOKS_H
#define ORVALK_BENCH_PORT_HOOKS_H

namespace bench {

// What each pass of the idle loop does. Set before OSStart.
enum class IdleHook {
    Sleep10ms,        // the default: sleeps 10 ms, as the demonstration's hook does
    Busy,             // returns at once: the idle task keeps its processor busy
    WaitForInterrupt, // OSPortIdleWait: sleeps until an interrupt has been serviced
};
extern IdleHook idle_hook;

// A few words for a section title: "" for the default, else what differs.
const char *idle_hook_words();

// Called by OSTimeTickHook, in the interrupt thread during OSTimeTick, when
// not null. Set before OSStart.
extern void (*tick_hook)();

} // namespace bench

#endif // ORVALK_BENCH_PORT_HOOKS_H
