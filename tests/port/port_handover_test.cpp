// The hand-over's orderings that no scenario meets for certain: each needs
// one thread to act inside a window of a few instructions of another. Here
// the window is held open on purpose, on the port's own records, with no
// system started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "port/port_internal.h"

namespace {

using namespace os_cpu_impl;

/* ------------------------------------------------------------------------ */
/* release: the run word set before the processor names the task             */
/* ------------------------------------------------------------------------ */

// A task continued behind the port's back waits for g_active to name it and
// may then ask for a switch at once, clearing its run word: a release that
// set the word only after naming it would undo that request. The record
// lies on a page of its own, read-only: the release's first write to it
// faults, and the handler sees whom g_active names at that moment.
void *g_record_page = nullptr;
std::atomic<int> g_active_at_first_write{INT_MIN};

void on_record_write(int, siginfo_t *si, void *) {
    auto *at = static_cast<unsigned char *>(si->si_addr);
    auto *page = static_cast<unsigned char *>(g_record_page);
    if (at < page || at >= page + getpagesize()) {
        signal(SIGSEGV, SIG_DFL); // a fault of something else: end as it would
        return;
    }
    g_active_at_first_write.store(g_active.load());
    mprotect(g_record_page, static_cast<size_t>(getpagesize()), PROT_READ | PROT_WRITE);
}

TEST(PortHandover, ReleaseSetsTheRunWordBeforeNamingTheTask) {
    const auto page = static_cast<size_t>(getpagesize());
    ASSERT_LE(sizeof(PortThread), page);
    g_record_page = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(g_record_page, MAP_FAILED);
    auto *t = new (g_record_page) PortThread{};
    t->id = 3;
    struct sigaction sa = {};
    struct sigaction old = {};
    sa.sa_sigaction = on_record_write;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, &old);
    g_active.store(kNone);
    mprotect(g_record_page, page, PROT_READ);
    release(t);
    sigaction(SIGSEGV, &old, nullptr);
    EXPECT_EQ(g_active_at_first_write.load(), kNone)
        << "the processor named the task before its run word was set";
    EXPECT_EQ(t->run.load(), 1);
    EXPECT_EQ(g_active.load(), 3);
    g_active.store(kNone);
    t->~PortThread();
    munmap(g_record_page, page);
}

/* ------------------------------------------------------------------------ */
/* leave_busy: a request already served gives nothing up                     */
/* ------------------------------------------------------------------------ */

// The state of a take between its stop and its end: the service thread has
// taken the processor (g_active no longer names the task) and not yet
// cleared its request, and the task leaves a critical section now (it was
// continued from outside). It must not give up a processor it no longer
// owns: that store of g_active could undo the next owner's. The service
// thread is held in its wait by a change of g_active that wakes nobody.
// The system call thread tid is blocked in, or -1 (/proc/<tid>/syscall).
long blocked_in(int tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
    FILE *f = std::fopen(path, "r");
    long nr = -1;
    if (f == nullptr || std::fscanf(f, "%ld", &nr) != 1) {
        nr = -1;
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return nr;
}

TEST(PortHandover, LeaveAfterTheTakeGivesNothingUp) {
    PortThread &t = g_threads[0];
    t.id = 0;
    t.kind = Kind::Task;
    t.busy.store(1);
    t.run.store(0);
    g_active.store(t.id);
    std::atomic<int> service_tid{0};
    std::atomic<int> taken{-1};
    std::thread service([&] {
        service_tid.store(sys_gettid());
        taken.store(acquire_cpu(10000) ? 1 : 0); // waits: the task is busy
    });
    while (service_tid.load() == 0 || blocked_in(service_tid.load()) != SYS_futex) {
        usleep(1000); // until it is asleep on g_active, the request set
    }
    g_active.store(kNone); // taken; the request not yet cleared
    std::atomic<int> parked_seen{0};
    std::thread watch([&] {
        usleep(300000);
        parked_seen.store(t.parked.load());
        futex_wake(&g_active, INT_MAX); // the service thread ends its take
        service.join();
        t.run.store(1); // a task parked by mistake comes back
        futex_wake(&t.run, 1);
    });
    tl_self = &t;
    leave_busy(&t);
    tl_self = nullptr;
    watch.join();
    EXPECT_EQ(parked_seen.load(), 0) << "the task gave up a processor it no longer owned";
    EXPECT_EQ(taken.load(), 1);
    EXPECT_EQ(t.busy.load(), 0);
    g_active.store(kNone);
}

} // namespace
