/*
 * port_tick.cpp - the clock tick, counted from the clock rather than from
 * signals.
 *
 * The interval timer's SIGALRM, which the main thread turns into line 0,
 * only tells the interrupt thread to look at the clock. Counted per signal,
 * the kernel's time went wrong both ways: a standard signal that arrives
 * while the same one is still pending is lost, so a flood that kept the
 * main or the interrupt thread busy lost ticks (SIGTSTP to the process: 150
 * ticks in 261), and every SIGUSR1 or SIGALRM from outside was a tick of its
 * own (a flood made time run 300 times fast). So line 0 is serviced once for
 * each 20 ms period that has passed on CLOCK_MONOTONIC since the timer
 * started and has not been serviced yet, however many signals say so: none
 * for a line-0 signal with no period behind it, all of them for periods whose
 * signal came late or was lost. Invariant: the ticks serviced never run ahead
 * of the clock, and lag it only while the interrupt thread has not been able
 * to run.
 *
 * Periods the tick's own path did not run for are not made up, in a burst
 * of ticks, once it runs again: when the timer's signal comes more than
 * five seconds after the one before, the main thread was held (the whole
 * process stopped by job control, a debugger holding it), and the periods
 * before that signal's own are dropped; time stood still for the simulated
 * processor, as for a processor that was halted. A flood can delay the
 * main thread's signal by more than a second (seen on i386 under SIGTSTP to
 * the process), so a shorter gap is made up: every period is serviced once
 * the tick's path runs again.
 */
#include <time.h>

#include <atomic>

#include "port_internal.h"

namespace os_cpu_impl {
namespace {

constexpr long long kTickNs = 1000000000LL / OS_TICKS_PER_SEC;
constexpr long long kHeldNs = 5000000000LL; // a longer gap between timer signals: held

std::atomic<long long> g_tick_start{0}; // the timer's start, monotonic ns; 0: not started
std::atomic<long long> g_last_alarm{0}; // when the timer's signal was last handled
std::atomic<long long> g_drop_to{0};    // periods before this one are not serviced
long long g_ticks_served = 0;           // the interrupt thread's alone

long long monotonic_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Periods passed and not serviced yet, those dropped left out.
// pre: the interrupt thread.
long long ticks_owed() {
    long long start = g_tick_start.load();
    if (start == 0) {
        return 0;
    }
    long long drop_to = g_drop_to.load();
    if (g_ticks_served < drop_to) {
        g_ticks_served = drop_to;
    }
    return (monotonic_ns() - start) / kTickNs - g_ticks_served;
}

} // namespace

// Read before the timer is armed, so that its n-th expiry never comes
// before the n-th period has passed here.
void tick_clock_start() { g_tick_start.store(monotonic_ns()); }

// The timer's signal is being handled (the main thread's SIGALRM handler).
void tick_alarm() {
    long long start = g_tick_start.load();
    if (start == 0) {
        return;
    }
    long long now = monotonic_ns();
    long long last = g_last_alarm.exchange(now);
    if (last != 0 && now - last > kHeldNs) {
        g_drop_to.store((now - start) / kTickNs - 1);
    }
}

// A line-0 signal with no period behind it is dropped before it takes the
// processor. pre: the interrupt thread.
bool lines_pending() {
    if (g_pending_lines.load() == 1u) {
        // Cleared before the clock is read: a tick's signal that comes
        // in between sets the bit again and is not lost.
        g_pending_lines.fetch_and(~1u);
        if (ticks_owed() > 0) {
            g_pending_lines.fetch_or(1u);
        }
    }
    return g_pending_lines.load() != 0u;
}

// Line 0 is being serviced: true if a period is owed (it is counted
// serviced now), and line 0 stays pending while more are owed.
// pre: the interrupt thread, the processor held.
bool take_tick() {
    if (ticks_owed() <= 0) {
        return false;
    }
    ++g_ticks_served;
    if (ticks_owed() > 0) {
        g_pending_lines.fetch_or(1u);
    }
    return true;
}

} // namespace os_cpu_impl
