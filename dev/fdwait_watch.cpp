// fdwait_watch.cpp - the host thread that watches the descriptors tasks wait
// on. It polls every armed slot and the wake-up eventfd; a slot found ready
// gets its poll result and moves to FIRED, and the line is raised once for
// all the slots one poll found. It never calls a kernel service: the line's
// handler (fdwait.cpp) posts. A FIRED slot is not polled again, so a
// descriptor that stays ready does not keep the thread spinning.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "fdwait_internal.h"
#include "os_cpu.h"

namespace orvalk_fdwait {

namespace {

INT8U g_line;

struct Polled {
    pollfd pfd[FDWAIT_MAX + 1];
    std::uint32_t word[FDWAIT_MAX + 1]; // the state word each slot was polled in
    unsigned slot[FDWAIT_MAX + 1];
    nfds_t n;
};

void collect(Polled &p) {
    p.pfd[0] = pollfd{g_wake_fd, POLLIN, 0};
    p.n = 1;
    for (unsigned i = 0; i < FDWAIT_MAX; ++i) {
        std::uint32_t w = g_slots[i].state.load(std::memory_order_acquire);
        if (phase_of(w) != kArmed) {
            continue;
        }
        p.pfd[p.n] = pollfd{g_slots[i].fd.load(std::memory_order_relaxed),
                            g_slots[i].events.load(std::memory_order_relaxed), 0};
        p.word[p.n] = w;
        p.slot[p.n] = i;
        ++p.n;
    }
}

// Moves each slot poll found ready to FIRED; true when one moved.
bool fire(const Polled &p) {
    bool any = false;
    for (nfds_t k = 1; k < p.n; ++k) {
        if (p.pfd[k].revents == 0) {
            continue;
        }
        Slot &s = g_slots[p.slot[k]];
        s.revents.store(p.pfd[k].revents, std::memory_order_relaxed);
        std::uint32_t w = p.word[k];
        any |= s.state.compare_exchange_strong(w, (w & ~kPhaseMask) | kFired,
                                               std::memory_order_acq_rel);
    }
    return any;
}

void *watch(void *) {
    Polled p{};
    for (;;) {
        collect(p);
        if (poll(p.pfd, p.n, -1) < 0) {
            continue; // EINTR (every signal is blocked here) or ENOMEM: look again
        }
        if (p.pfd[0].revents != 0) {
            eventfd_t v;
            (void)eventfd_read(g_wake_fd, &v);
        }
        if (fire(p)) {
            (void)OSPortRaiseLine(g_line);
        }
    }
    return nullptr;
}

} // namespace

int start_watcher(INT8U line) {
    g_line = line;
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    // Started with every signal blocked: the line signals and the clock's
    // belong to the port's threads, and a signal handler run here would end
    // the poll for nothing.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t t;
    int rc = pthread_create(&t, nullptr, watch, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc == 0) {
        pthread_detach(t);
        pthread_setname_np(t, "orvalk-fdwait");
    }
    return rc;
}

void wake_watcher() { (void)eventfd_write(g_wake_fd, 1); }

} // namespace orvalk_fdwait
