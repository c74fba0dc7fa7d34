/*
 * reference.cpp - the host's own costs; see reference.h.
 *
 * Every measurement here is made with plain library threads and raw system
 * calls, the way the port would do the same job if it had no kernel to run.
 * A cost per operation is the fastest of several batches: anything else on
 * the processor (a timer interrupt, another program pinned there) only adds
 * time, so the fastest batch is the one nearest the real cost. The kernel's
 * figures are taken the same way.
 */
#include "reference.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace bench {

namespace {

// The null timeout makes a wait unlimited. Callers ignore the result, because they learn the
// outcome by reading the word again.
long futex(std::atomic<int> *a, int op, int val) {
    return syscall(SYS_futex, reinterpret_cast<int *>(a), op, val, nullptr, nullptr, 0);
}

// The kernel sleeps only if the word still holds v, so a store that lands between the load and the
// call makes the wait return at once and no wake is lost. The loop absorbs returns that come
// without the wanted value.
void wait_until(std::atomic<int> &w, int want) {
    int v;
    while ((v = w.load(std::memory_order_acquire)) != want) {
        futex(&w, FUTEX_WAIT_PRIVATE, v);
    }
}

// The store must come before the wake, or the woken thread would read the old value and sleep
// again. One wake is enough because each word has a single waiter.
void store_wake(std::atomic<int> &w, int v) {
    w.store(v, std::memory_order_release);
    futex(&w, FUTEX_WAKE_PRIVATE, 1);
}

int gettid_raw() { return static_cast<int>(syscall(SYS_gettid)); }

// ---------------------------------------------------------------------------
// Futex hand-off

constexpr int kHandoffRounds = 2000; // round trips per batch
constexpr int kHandoffBatches = 25;

struct Handoff {
    std::atomic<int> turn{0}; // 0: the timing thread's turn, 1: the partner's
    int cpu = 0;
    int rounds = 0;
};

// Answers exactly h->rounds turns and then ends. The count must equal the timing thread's total
// round trips, or one of the two would wait for ever.
void *handoff_partner(void *p) {
    auto *h = static_cast<Handoff *>(p);
    pin_to_cpu(h->cpu);
    for (int i = 0; i < h->rounds; ++i) {
        wait_until(h->turn, 1);
        store_wake(h->turn, 0);
    }
    return nullptr;
}

struct HandoffRun {
    Handoff *h;
    std::vector<double> per_handoff_ns;
};

void *handoff_timer(void *p) {
    auto *run = static_cast<HandoffRun *>(p);
    Handoff *h = run->h;
    pin_to_cpu(h->cpu);
    for (int b = 0; b < kHandoffBatches; ++b) {
        std::uint64_t t0 = now_ns();
        for (int i = 0; i < kHandoffRounds; ++i) {
            store_wake(h->turn, 1);
            wait_until(h->turn, 0);
        }
        std::uint64_t t1 = now_ns();
        // A round trip is two hand-offs: a batch of 2000 rounds that takes 16 ms gives 16,000,000
        // / 4000 = 4000 ns.
        run->per_handoff_ns.push_back(static_cast<double>(t1 - t0) / (2.0 * kHandoffRounds));
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Signal latency

struct SigLat {
    std::atomic<int> receiver_tid{0};
    std::atomic<int> stop{0};
    std::atomic<int> woken_seq{0}; // futex word: raised by the handler
    std::atomic<int> done_seq{0};  // raised by the woken thread
    // Both times are stored relaxed; the release stores to woken_seq and done_seq that follow them
    // make them visible to the sender.
    std::atomic<std::uint64_t> t_handler{0};
    std::atomic<std::uint64_t> t_woken{0};
    int cpu = 0;
};

// A handler receives only the signal number, so it finds its record here. Set before the handler
// is installed and cleared after the old one is back, which allows one measurement at a time.
SigLat *g_siglat = nullptr;

void siglat_handler(int) {
    // The first thing the handler does, as the port's interrupt handler would.
    std::uint64_t t = now_ns();
    g_siglat->t_handler.store(t, std::memory_order_relaxed);
    // A plain load and store suffice: SIGUSR2 is masked while its handler runs, and the next
    // sample is sent only after done_seq has caught up.
    int seq = g_siglat->woken_seq.load(std::memory_order_relaxed) + 1;
    store_wake(g_siglat->woken_seq, seq);
}

void *siglat_receiver(void *p) {
    auto *s = static_cast<SigLat *>(p);
    pin_to_cpu(s->cpu);
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid_raw()), -10);
    sigset_t usr2, old;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, &old);
    // The mask inherited from the sender already blocks SIGUSR2, so it must be removed here or
    // sigsuspend would never let the signal in.
    sigdelset(&old, SIGUSR2);
    // Published only once the mask is ready, since a nonzero id tells the sender it may start. A
    // signal that arrives outside sigsuspend stays pending until the next call.
    s->receiver_tid.store(gettid_raw());
    while (s->stop.load() == 0) {
        sigsuspend(&old);
    }
    return nullptr;
}

void *siglat_woken(void *p) {
    auto *s = static_cast<SigLat *>(p);
    pin_to_cpu(s->cpu);
    int seen = 0;
    for (;;) {
        int v;
        while ((v = s->woken_seq.load(std::memory_order_acquire)) == seen) {
            futex(&s->woken_seq, FUTEX_WAIT_PRIVATE, seen);
        }
        // A negative value is the order to quit; samples count upwards from 1.
        if (v < 0) {
            return nullptr;
        }
        s->t_woken.store(now_ns(), std::memory_order_relaxed);
        seen = v;
        s->done_seq.store(v, std::memory_order_release);
    }
}

// ---------------------------------------------------------------------------
// Periodic timer

} // namespace

// Allocated by start() and freed by take(). Until finished is set, wakes and missed belong to the
// timer thread alone.
struct PeriodicRef::State {
    pthread_t thread{};
    int fd = -1;
    std::uint32_t count = 0;
    std::atomic<int> finished{0};
    std::vector<std::uint64_t> wakes;
    std::uint64_t missed = 0;
};

namespace {

void *periodic_main(void *p) {
    auto *s = static_cast<PeriodicRef::State *>(p);
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Counts successful reads, not expiries: a read that reports 3 adds one wake-up time and 2
    // missed.
    while (s->wakes.size() < s->count) {
        std::uint64_t expiries = 0;
        if (read(s->fd, &expiries, sizeof expiries) != static_cast<ssize_t>(sizeof expiries)) {
            continue;
        }
        s->wakes.push_back(now_ns());
        if (expiries > 1u) {
            s->missed += expiries - 1u;
        }
    }
    close(s->fd);
    // Must be the thread's last use of the record, because take() may delete it from here on.
    s->finished.store(1, std::memory_order_release);
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------

double ref_futex_handoff_ns(int cpu) {
    Handoff h;
    h.cpu = cpu;
    // 2000 x 25 = 50,000 turns, all the batches of the timing thread together.
    h.rounds = kHandoffRounds * kHandoffBatches;
    HandoffRun run{&h, {}};
    pthread_t a, b;
    pthread_create(&b, nullptr, handoff_partner, &h);
    pthread_create(&a, nullptr, handoff_timer, &run);
    // Both threads use h and run on this stack, so both must end before the return.
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
    return summarize(run.per_handoff_ns).min;
}

// Ends by unblocking the signals rather than restoring the old mask, so they are left unblocked
// even if the caller had them blocked. pairs must be positive.
double ref_sigprocmask_batch_ns(int pairs) {
    static sigset_t set;
    static bool ready = false;
    if (!ready) {
        sigemptyset(&set);
        sigaddset(&set, SIGCONT);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGUSR2);
        for (int i = 12; i <= 17; ++i) {
            sigaddset(&set, SIGRTMIN + i);
        }
        sigaddset(&set, SIGURG);
        ready = true;
    }
    std::uint64_t t0 = now_ns();
    for (int i = 0; i < pairs; ++i) {
        sigprocmask(SIG_BLOCK, &set, nullptr);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
    std::uint64_t t1 = now_ns();
    return static_cast<double>(t1 - t0) / pairs;
}

double ref_sigprocmask_pair_ns() {
    std::vector<double> per_pair;
    for (int b = 0; b < 50; ++b) {
        per_pair.push_back(ref_sigprocmask_batch_ns(2000));
    }
    return summarize(per_pair).min;
}

SignalLatency ref_signal_latency(int samples, int cpu, int sender_cpu) {
    SigLat s;
    s.cpu = cpu;
    g_siglat = &s;
    struct sigaction sa {};
    struct sigaction old_sa {};
    sa.sa_handler = siglat_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, &old_sa);

    // The sender is the calling thread; SIGUSR2 must reach the receiver only.
    sigset_t usr2, old_mask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    // Blocked before the threads are created so that they inherit the mask.
    pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
    cpu_set_t old_cpus;
    sched_getaffinity(0, sizeof old_cpus, &old_cpus);
    pin_to_cpu(sender_cpu);

    pthread_t r, w;
    pthread_create(&w, nullptr, siglat_woken, &s);
    pthread_create(&r, nullptr, siglat_receiver, &s);
    while (s.receiver_tid.load() == 0) {
        sleep_ns(1000000);
    }
    sleep_ns(20000000); // let both threads reach their waits

    SignalLatency out;
    std::uint32_t rnd = 12345u;
    for (int i = 1; i <= samples; ++i) {
        rnd = rnd * 1103515245u + 12345u;
        // The fixed seed repeats the same pauses in every run; the first is 1,884,438 ns.
        sleep_ns(1000000u + (rnd >> 8) % 1000000u); // 1-2 ms apart, off any beat
        std::uint64_t t0 = now_ns();
        syscall(SYS_tkill, s.receiver_tid.load(), SIGUSR2);
        // Each signal raises the sequence by one, so sample i is complete when done_seq equals i.
        // Polling does not distort the figures, as the other threads take the times.
        while (s.done_seq.load(std::memory_order_acquire) != i) {
            sleep_ns(20000);
        }
        out.to_handler_us.push_back(static_cast<double>(s.t_handler.load() - t0) / 1000.0);
        out.to_woken_us.push_back(static_cast<double>(s.t_woken.load() - t0) / 1000.0);
    }

    s.stop.store(1);
    syscall(SYS_tkill, s.receiver_tid.load(), SIGUSR2);
    // The receiver must be gone before -1 is stored, or the handler run caused by the stop signal
    // could overwrite it and the woken thread would never quit.
    pthread_join(r, nullptr);
    store_wake(s.woken_seq, -1);
    pthread_join(w, nullptr);
    sigaction(SIGUSR2, &old_sa, nullptr);
    sched_setaffinity(0, sizeof old_cpus, &old_cpus);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    g_siglat = nullptr;
    return out;
}

// period_ns must not be zero, since a zero first expiry leaves a timerfd disarmed. 1,500,000,000
// splits into 1 s and 500,000,000 ns, and the first expiry comes one full period after the call.
void PeriodicRef::start(std::uint64_t period_ns, std::uint32_t count) {
    s_ = new State;
    s_->count = count;
    s_->wakes.reserve(count);
    s_->fd = timerfd_create(CLOCK_MONOTONIC, 0);
    struct itimerspec its {};
    its.it_interval.tv_sec = static_cast<time_t>(period_ns / 1000000000ull);
    its.it_interval.tv_nsec = static_cast<long>(period_ns % 1000000000ull);
    its.it_value = its.it_interval;
    timerfd_settime(s_->fd, 0, &its, nullptr);
    pthread_create(&s_->thread, nullptr, periodic_main, s_);
    // Nobody joins the thread; the finished flag takes the place of a join.
    pthread_detach(s_->thread);
}

bool PeriodicRef::finished() const {
    return s_ != nullptr && s_->finished.load(std::memory_order_acquire) != 0;
}

// Call only after finished() has returned true; afterwards the object is empty and start() may be
// used again.
void PeriodicRef::take(std::vector<std::uint64_t> &wakes, std::uint64_t &missed) {
    wakes = std::move(s_->wakes);
    missed = s_->missed;
    delete s_;
    s_ = nullptr;
}

} // namespace bench
