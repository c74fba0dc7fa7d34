// os_sim_explore.h - what the simulation port offers its explorer
// (os_explore_run.cpp), and nothing else. Not installed.
//
// A point is a place where a task leaves a critical section (the interrupt
// flag becomes 1 again, where a real processor takes a pending interrupt) or
// calls OSSimPoint with interrupts enabled: only in a task's own context,
// never in the idle task, never inside an interrupt sequence, never before
// OSStart. While a point hook is set the port calls it at every point; the
// hook may raise an interrupt there (OSSimInterruptLine) or a tick
// (os_sim::tick_early).
#ifndef ORVALK_OS_SIM_EXPLORE_H
#define ORVALK_OS_SIM_EXPLORE_H

#include "os_sim.h"

namespace os_sim {

enum class PointKind : unsigned char { Leave = 1, Marked = 2 };

using PointHook = void (*)(PointKind kind);
// Called each time the host context runs again after a task ran (the explorer
// counts points per host turn, and ends a run it abandons there).
using HostHook = void (*)();

void set_hooks(PointHook point, HostHook host);

// A clock tick delivered now, from the task at a point, taken from the
// host's next OSSimTick (which then only returns): virtual time moves to the
// next tick boundary now instead of then.
void tick_early();
// Ticks delivered early and not yet taken back by an OSSimTick.
INT32U ticks_early();
// OSSimTick calls since OSInit (those that only took an early tick back too).
INT32U host_ticks();

// Suspends the running task and resumes the host, without a switch of the
// kernel's: the run is being abandoned (the host hook then leaves it).
void to_host();

} // namespace os_sim

#endif // ORVALK_OS_SIM_EXPLORE_H
