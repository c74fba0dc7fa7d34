// scenarios.h - faulty scenarios of the kinds real applications have, each
// with its fix, for the explorer's tests (scenarios.cpp). Each scenario's
// argument selects the version: a pointer to kFaulty or kFixed.
#ifndef ORVALK_TEST_EXPLORE_SCENARIOS_H
#define ORVALK_TEST_EXPLORE_SCENARIOS_H

#include "os_explore.h"

namespace scenarios {

extern int kFaulty;
extern int kFixed;

// A task's read-modify-write of a counter that a higher task also updates
// every tick: a tick between the read and the write loses an update. Fix: a
// mutex around both updates. One interrupt (the tick).
OS_EXPLORE_SCENARIO lost_update(int *version);

// A task that sleeps (suspends itself) when the flag its interrupt handler
// sets is clear: a button press between the check and the suspend is a
// resume of a task not yet suspended, and the press is never handled. Fix:
// a semaphore the handler posts. One interrupt.
OS_EXPLORE_SCENARIO lost_wakeup(int *version);

// A semaphore used as a lock by a low task (30) and a high task (10), and a
// medium task (20) that computes without the lock: an interrupt that readies
// the high task while the low one holds the lock, then one that readies the
// medium task, lets the medium task run while the high one waits. Fix: a
// mutex with priority inheritance. Two interrupts.
OS_EXPLORE_SCENARIO priority_inversion(int *version);

// Two tasks that take two mutexes in opposite orders: an interrupt that
// readies the first while the second holds one of them deadlocks both. Fix:
// the same order in both. One interrupt.
OS_EXPLORE_SCENARIO opposite_order(int *version);

// A single-slot mailbox filled by an interrupt handler and emptied by a
// task that a higher task keeps from running during a scheduler-locked
// stretch: two interrupts in that stretch, and the second message is lost.
// Fix: a queue with room for the burst. Two interrupts.
OS_EXPLORE_SCENARIO mailbox_overrun(int *version);

} // namespace scenarios

#endif // ORVALK_TEST_EXPLORE_SCENARIOS_H
