/*
 * port_hooks.h - the switch of the benchmarks' idle hook (port_hooks.cpp).
 */
#ifndef ORVALK_BENCH_PORT_HOOKS_H
#define ORVALK_BENCH_PORT_HOOKS_H

namespace bench {

// True (the default): each pass of the idle loop sleeps 10 ms, as the
// demonstration's does. False: the idle task never sleeps and keeps its
// processor busy. Set before OSStart.
extern bool idle_hook_sleeps;

// Called by OSTimeTickHook, in the interrupt thread during OSTimeTick, when
// not null. Set before OSStart.
extern void (*tick_hook)();

} // namespace bench

#endif // ORVALK_BENCH_PORT_HOOKS_H
