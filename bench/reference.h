/*
 * reference.h - the host's own costs, measured beside every kernel figure.
 *
 * Each benchmark divides its figure by one of these, taken in the same run on
 * the same processor, so a table says how much the kernel and its port add
 * to what the host itself needs for the same job. None of these touches the
 * kernel; they use plain threads of the system library only, and the signal
 * references must run before OSInit installs the port's handlers.
 */
#ifndef ORVALK_BENCH_REFERENCE_H
#define ORVALK_BENCH_REFERENCE_H

#include <cstdint>
#include <vector>

#include "bench_util.h"

namespace bench {

// One futex hand-off between two plain threads pinned to processor `cpu`:
// one thread wakes the other and blocks until it is woken back. Nanoseconds
// per hand-off, from the fastest of several batches (see reference.cpp).
double ref_futex_handoff_ns(int cpu);

// One sigprocmask block + unblock pair of the signals that a critical section
// of the port blocks (SIGCONT, the eight interrupt line signals and SIGURG),
// in the calling thread. Nanoseconds per pair, from the fastest batch.
double ref_sigprocmask_pair_ns();
// One batch of `pairs` such pairs: nanoseconds per pair. For benchmarks that
// interleave reference and figure batch by batch.
double ref_sigprocmask_batch_ns(int pairs);

// Signal delivery from outside: a sender on processor `sender_cpu` sends
// SIGUSR2 to a plain thread that waits in sigsuspend on processor `cpu`
// (nice -10 where allowed, as the port's interrupt thread); the handler
// notes the time and wakes a second plain thread on `cpu` through a futex.
// Microseconds from the send to the handler and to the woken thread.
struct SignalLatency {
    std::vector<double> to_handler_us;
    std::vector<double> to_woken_us;
};
SignalLatency ref_signal_latency(int samples, int cpu, int sender_cpu);

// A raw periodic timer: a plain thread reading a CLOCK_MONOTONIC timerfd,
// with every signal blocked, for `count` expiries from start().
class PeriodicRef {
  public:
    void start(std::uint64_t period_ns, std::uint32_t count);
    // True once the thread has seen its last expiry; then take() is allowed.
    bool finished() const;
    // The wake-up times (ns) and the expiries that the thread missed (a read
    // that reported more than one).
    void take(std::vector<std::uint64_t> &wakes, std::uint64_t &missed);

    struct State; // the thread's record, private to reference.cpp

  private:
    State *s_ = nullptr;
};

} // namespace bench

#endif // ORVALK_BENCH_REFERENCE_H
