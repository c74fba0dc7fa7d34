/*
 * os_point.h - a place in the application where an interrupt may arrive.
 *
 * OSSimPoint() marks a spot in an application's own code, typically between
 * two accesses to data it shares with an interrupt handler or another task,
 * where the simulation port's explorer (os_explore.h) may deliver an
 * interrupt or a tick, as a real processor could deliver one there. On the
 * Linux port, and on the simulation port while nothing explores, it does
 * nothing, so the same sources build and run on both ports. Inside a
 * critical section (interrupts disabled) it is never a point.
 *
 * Callable from tasks (a call from an interrupt handler or before OSStart is
 * no point either). Declared by both ports' headers; plain C11 and C++20.
 */
#ifndef ORVALK_OS_POINT_H
#define ORVALK_OS_POINT_H

#ifdef __cplusplus
extern "C" {
#endif

void OSSimPoint(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVALK_OS_POINT_H */
