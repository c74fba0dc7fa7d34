// port_scenario_stress - ten seconds of every service at once on the real
// port: producers and a consumer on a queue, semaphore ping-pong, three
// tasks sharing a mutex with priority inheritance, an interrupt line raised
// from outside every 300 us whose handler posts a semaphore and a flag, and
// the tick. Every message must arrive once and in order, and no two task
// threads may ever be inside critical sections at once.
#include <stdint.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "scenario.h"

namespace {

/* ------------------------------------------------------------------------ */
/* stress                                                                    */
/* ------------------------------------------------------------------------ */

constexpr int kProducers = 3;
constexpr INT8U kProdPrio[kProducers] = {20, 21, 22};
// Lower numbers run first, so the consumer outranks all three producers: a post made while it
// waits lets it run before the producer carries on.
constexpr INT8U kConsumerPrio = 15;
constexpr INT8U kPingPrio = 16, kPongPrio = 17;
// The user at 12 outranks those at 25 and 30, so its pend on a mutex that one of them holds is
// what forces a raise.
constexpr INT8U kMutexPrio[3] = {25, 12, 30};
// Must be a priority that no task uses and must rank above every mutex user: 8 is above 12, 25 and
// 30.
constexpr INT8U kMutexPip = 8;
constexpr INT8U kIsrTaskPrio = 11, kFlagTaskPrio = 13;
constexpr INT8U kControlPrio = 5;

OS_EVENT *g_q;
void *g_q_slots[16];
OS_EVENT *g_ping, *g_pong, *g_smutex, *g_isr_count_sem;
OS_FLAG_GRP *g_flags;
std::atomic<int> g_stop{0};
std::atomic<int> g_inside{0};
std::atomic<long> g_sent[kProducers], g_recv[kProducers];
std::atomic<long> g_pings{0}, g_pongs{0}, g_mutex_rounds{0}, g_isr_runs{0}, g_isr_posted{0};
std::atomic<long> g_isr_taken{0}, g_flag_taken{0};
std::atomic<int> g_in_mutex{0};
// A plain long on purpose: only the mutex protects it, so a failure of mutual exclusion shows up
// as lost increments.
long g_shared_counter = 0;

// Inside a critical section no other task thread may run at all.
void check_alone(INT8U me) {
    // The flag goes down before the count goes up, and the count goes down before the flag is
    // restored. In any other order a legal switch could let a second task find g_inside at 1.
    OSDisableInterruptFlag();
    CHECK(g_inside.fetch_add(1) == 0, "two task threads inside critical sections at once");
    check_cur(me);
    for (int i = 0; i < 50; ++i) {
        // The empty asm keeps the compiler from removing the loop, which holds the section open
        // long enough for an overlap to be seen.
        __asm__ volatile("");
    }
    g_inside.fetch_sub(1);
    OSEnableInterruptFlag();
}

void stress_isr() {
    // Counted before the stop test, so runs go on rising after the stop while posts do not. Only
    // successful posts are counted, which lets stress_control balance them against the takes.
    g_isr_runs.fetch_add(1);
    if (g_stop.load() != 0) {
        return;
    }
    if (OSSemPost(g_isr_count_sem) == OS_ERR_NONE) {
        g_isr_posted.fetch_add(1);
    }
    INT8U err;
    OSFlagPost(g_flags, 0x1u, OS_FLAG_SET, &err);
}

void producer(void *arg) {
    int id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    INT8U me = kProdPrio[id];
    long seq = 0;
    while (g_stop.load() == 0) {
        check_cur(me);
        // The producer id sits above 24 bits of sequence: id 1 with seq 5 gives 0x1000005.
        // Producer 0's first message is therefore a null pointer, so the consumer has to judge by
        // err and not by the pointer.
        intptr_t msg = (static_cast<intptr_t>(id) << 24) | (seq & 0xFFFFFF);
        if (OSQPost(g_q, reinterpret_cast<void *>(msg)) == OS_ERR_NONE) {
            // The sequence advances only on success. A refused message is sent again with the same
            // number a tick later, so a full queue leaves no gap.
            ++seq;
            g_sent[id] = seq;
        } else {
            OSTimeDly(1);
        }
        // Every 64 messages the producer sleeps a tick, as otherwise it could keep the tasks below
        // it from running.
        if ((seq & 63) == 0) {
            check_alone(me);
            OSTimeDly(1);
        }
    }
    // A task function must not return, so a finished producer parks here.
    for (;;) {
        OSTimeDly(1000);
    }
}

void consumer(void *) {
    long next[kProducers] = {0, 0, 0};
    for (;;) {
        INT8U err;
        void *m = OSQPend(g_q, 0, &err);
        check_cur(kConsumerPrio);
        CHECK(err == OS_ERR_NONE, "queue pend: %u", err);
        intptr_t v = reinterpret_cast<intptr_t>(m);
        int id = static_cast<int>(v >> 24);
        long seq = v & 0xFFFFFF;
        CHECK(id >= 0 && id < kProducers, "message from no producer: %ld", static_cast<long>(v));
        // The expected number is masked because the message carries 24 bits while next[id] keeps
        // growing. A lost message shows as a higher number than expected, a repeated one as a
        // lower number.
        CHECK(seq == (next[id] & 0xFFFFFF), "producer %d: message %ld arrived, %ld expected", id, seq, next[id]);
        ++next[id];
        g_recv[id] = next[id];
    }
}

void ping(void *) {
    INT8U err;
    for (;;) {
        // Ping outranks pong, so this post causes no switch to it. Pong runs once ping blocks in
        // the pend below, and its answer brings ping back.
        OSSemPost(g_ping);
        OSSemPend(g_pong, 10, &err);
        check_cur(kPingPrio);
        if (err == OS_ERR_NONE) {
            g_pings.fetch_add(1);
        }
        check_alone(kPingPrio);
        if (g_stop.load() != 0) {
            OSTimeDly(1000);
        }
        if ((g_pings.load() & 15) == 0) {
            OSTimeDly(1); // leave the lower tasks some time
        }
    }
}

void pong(void *) {
    INT8U err;
    for (;;) {
        OSSemPend(g_ping, 0, &err);
        check_cur(kPongPrio);
        // Counted before the answer is posted, so g_pongs can never be behind g_pings. An answer
        // that arrives after ping's timeout only puts it further ahead.
        g_pongs.fetch_add(1);
        OSSemPost(g_pong);
    }
}

void mutex_user(void *arg) {
    int k = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    INT8U me = kMutexPrio[k];
    INT8U err;
    while (g_stop.load() == 0) {
        OSMutexPend(g_smutex, 0, &err);
        check_cur(me);
        CHECK(err == OS_ERR_NONE, "mutex pend: %u", err);
        CHECK(g_in_mutex.fetch_add(1) == 0, "two owners of one mutex");
        // The read and the write back are kept apart. If two owners both read 8, both would write
        // 9, and the counter would fall behind g_mutex_rounds.
        long c = g_shared_counter;
        for (int i = 0; i < 200; ++i) {
            __asm__ volatile("");
        }
        if ((c & 7) == 0) {
            OSTimeDly(1); // hold the mutex across a wait: others pend and raise us
        }
        g_shared_counter = c + 1;
        // The owner runs at its own priority, or at 8 if a more urgent task pended in the
        // meantime; no other value is legal.
        INT8U p = OSTCBCur->OSTCBPrio;
        CHECK(p == me || p == kMutexPip, "mutex owner %u runs at %u", me, p);
        // Must come before the post, which may switch straight to a waiting task that expects to
        // find 0.
        g_in_mutex.fetch_sub(1);
        OSMutexPost(g_smutex);
        check_cur(me);
        CHECK(OSTCBCur->OSTCBPrio == me, "owner %u did not come back from %u", me, OSTCBCur->OSTCBPrio);
        g_mutex_rounds.fetch_add(1);
        OSTimeDly(static_cast<INT16U>(1 + k));
    }
    for (;;) {
        OSTimeDly(1000);
    }
}

void isr_task(void *) {
    INT8U err;
    for (;;) {
        OSSemPend(g_isr_count_sem, 0, &err);
        check_cur(kIsrTaskPrio);
        g_isr_taken.fetch_add(1);
    }
}

void flag_task(void *) {
    INT8U err;
    for (;;) {
        // Consuming clears the bit, so several interrupts before this task runs give a single
        // wake-up. The final check can therefore only demand no more flag events than interrupts.
        OSFlagPend(g_flags, 0x1u, OS_FLAG_WAIT_SET_ANY | OS_FLAG_CONSUME, 0, &err);
        check_cur(kFlagTaskPrio);
        g_flag_taken.fetch_add(1);
        check_alone(kFlagTaskPrio);
    }
}

void stress_control(void *) {
    // Both counters are read with interrupts disabled so that no switch falls between them; the
    // same is done at the end, and only the differences are compared.
    OSDisableInterruptFlag();
    INT32U sw0 = OSCtxSwCtr;
    int passes0 = g_hook_calls.load();
    OSEnableInterruptFlag();
    OSTimeDly(10 * OS_TICKS_PER_SEC);
    g_stop = 1;
    // Gives the tasks time to see the stop and drain the queue and semaphores. The longest sleep
    // of a mutex user is 3 ticks.
    OSTimeDly(20);
    // Every switch the kernel counted is one the port carried out, also when
    // an interrupt came between a task's request and the switch.
    OSDisableInterruptFlag();
    INT32U counted = OSCtxSwCtr - sw0;
    int passes = g_hook_calls.load() - passes0;
    OSEnableInterruptFlag();
    CHECK(counted == static_cast<INT32U>(passes), "the kernel counted %u switches, the port carried out %d", counted,
          passes);
    // Every message sent has arrived, exactly once and in order.
    long total = 0;
    for (int i = 0; i < kProducers; ++i) {
        CHECK(g_sent[i].load() == g_recv[i].load(), "producer %d sent %ld, %ld arrived", i, g_sent[i].load(),
              g_recv[i].load());
        total += g_sent[i].load();
    }
    OS_SEM_DATA sd;
    OSSemQuery(g_isr_count_sem, &sd);
    // Posts not yet taken are still in the semaphore's count: 5000 posted may be 4999 taken and 1
    // left.
    CHECK(g_isr_posted.load() == g_isr_taken.load() + sd.OSCnt, "interrupt posts %ld, taken %ld + %u left",
          g_isr_posted.load(), g_isr_taken.load(), sd.OSCnt);
    CHECK(g_flag_taken.load() <= g_isr_runs.load(), "more flag events than interrupts");
    CHECK(g_pings.load() > 0 && g_pongs.load() >= g_pings.load(), "semaphore ping-pong %ld/%ld", g_pings.load(),
          g_pongs.load());
    CHECK(g_mutex_rounds.load() > 0 && g_shared_counter == g_mutex_rounds.load(),
          "mutex rounds %ld, counter %ld", g_mutex_rounds.load(), g_shared_counter);
    CHECK(g_isr_runs.load() > 1000, "only %ld interrupts serviced", g_isr_runs.load());
    CHECK(!g_switch_failed.load(), "kernel inconsistent at a switch: %s", g_switch_broken);
    CHECK(g_switches_checked.load() > 1000, "only %ld switches checked", g_switches_checked.load());
    INT32U switches = OSCtxSwCtr - sw0;
    unsigned peak_task = 0;
    for (int p = 0; p <= static_cast<int>(OS_LOWEST_PRIO); ++p) {
        // The mutex reserves the table entry of its priority, 8, without a task behind it, so a
        // non-null entry alone does not mean there is a thread to measure.
        if (OSTCBPrioTbl[p] != nullptr && OSTCBPrioTbl[p] != OS_TCB_RESERVED) {
            unsigned v = OSPortThreadStackPeak(hTaskThread[p]);
            peak_task = v > peak_task ? v : peak_task;
        }
    }
    out("STRESS messages=%ld interrupts=%ld isr-posts=%ld switches=%u mutex-rounds=%ld\n", total,
        g_isr_runs.load(), g_isr_posted.load(), switches, g_mutex_rounds.load());
    out("STACKPEAK task=%u schedule=%u interrupt=%u of %u\n", peak_task, OSPortThreadStackPeak(hScheduleThread),
        OSPortThreadStackPeak(hInterruptThread), OSPortThreadStackSize());
    pass();
}

int scenario_stress() {
    OSInit();
    INT8U err;
    g_q = OSQCreate(g_q_slots, 16);
    g_ping = OSSemCreate(0);
    g_pong = OSSemCreate(0);
    g_isr_count_sem = OSSemCreate(0);
    g_smutex = OSMutexCreate(kMutexPip, &err);
    CHECK(err == OS_ERR_NONE, "mutex create");
    g_flags = OSFlagCreate(0, &err);
    CHECK(err == OS_ERR_NONE, "flag create");
    // Set only after the semaphore and the flag group exist, because the handler posts to both.
    PC_IntVectSet(1, stress_isr);
    spawn(stress_control, kControlPrio);
    for (int i = 0; i < kProducers; ++i) {
        // The index itself travels in the pointer. The address of i would be stale by the time the
        // task runs.
        spawn(producer, kProdPrio[i], reinterpret_cast<void *>(static_cast<intptr_t>(i)));
    }
    spawn(consumer, kConsumerPrio);
    spawn(ping, kPingPrio);
    spawn(pong, kPongPrio);
    for (int k = 0; k < 3; ++k) {
        spawn(mutex_user, kMutexPrio[k], reinterpret_cast<void *>(static_cast<intptr_t>(k)));
    }
    spawn(isr_task, kIsrTaskPrio);
    spawn(flag_task, kFlagTaskPrio);
    std::printf("IRQTID=%d\n", hInterruptThread);
    // Flushed so that a process reading the output gets the thread id while the test is still
    // running.
    std::fflush(stdout);
    g_check_switches = true; // the kernel's consistency check at every switch
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* cs_irq: no handler runs while a task is inside a critical section         */
/* ------------------------------------------------------------------------ */

// Two tasks enter and leave short critical sections of their own without a
// pause, while the runner raises line 1 every 300 us and the tick comes
// every 20 ms: a service thread that takes the processor must find each of
// them outside a critical section, also when one enters between the service
// thread's first look at it and its stop. A stop reaches a task mostly as a
// system call returns, and the first one inside is the disable's own, which
// blocks the interrupt signals. So each task notes itself around every
// section (and is outside with nothing blocked, as after an enable), and the
// line's handler and the tick look at each task so noted: its interrupt
// signals must not be blocked, nor must it be inside.
constexpr INT8U kCsPrio[2] = {10, 11};
constexpr INT8U kCsControlPrio = 5;
std::atomic<int> g_cs_near[2];   // around a section of the task
std::atomic<int> g_cs_inside{0}; // the task inside its section, 0: none
std::atomic<int> g_cs_breach{0}; // the task a handler found inside, 0: none
std::atomic<long> g_cs_breaches{0}, g_cs_irqs{0}, g_cs_entries{0};

// Whether thread tid has SIGUSR1 (line 0) blocked, from its status file;
// the library's read of a task is not used in the interrupt thread.
bool line0_blocked(int tid) {
    char path[48], buf[2048];
    std::snprintf(path, sizeof path, "/proc/%d/status", tid);
    int fd = static_cast<int>(syscall(SYS_open, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        return false;
    }
    long n = syscall(SYS_read, fd, buf, sizeof buf - 1u);
    syscall(SYS_close, fd);
    buf[n > 0 ? n : 0] = '\0';
    const char *at = std::strstr(buf, "SigBlk:");
    return at != nullptr && ((std::strtoull(at + 7, nullptr, 16) >> (SIGUSR1 - 1)) & 1u) != 0u;
}

// Moved on by a task whenever it runs outside its sections.
std::atomic<long> g_cs_progress{0};

void cs_look() {
    // No task runs at all while a handler runs: it is held, or waits.
    long before = g_cs_progress.load();
    double until = now_ms() + 0.02;
    while (now_ms() < until) {
    }
    if (g_cs_progress.load() != before) {
        g_cs_breach.store(-1);
        g_cs_breaches.fetch_add(1);
    }
    for (int k = 0; k < 2; ++k) {
        int inside = g_cs_inside.load();
        if (inside == kCsPrio[k] || (g_cs_near[k].load() != 0 && line0_blocked(hTaskThread[kCsPrio[k]]))) {
            g_cs_breach.store(kCsPrio[k]);
            g_cs_breaches.fetch_add(1);
        }
    }
}

void cs_isr() {
    g_cs_irqs.fetch_add(1);
    cs_look();
}

void cs_task(void *arg) {
    int k = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    double since = now_ms();
    for (;;) {
        // Back from a switch the interrupt signals are still blocked: a pair
        // unblocks them before the task notes itself.
        OSDisableInterruptFlag();
        OSEnableInterruptFlag();
        while (now_ms() - since < 10.0) {
            g_cs_near[k].store(1);
            OSDisableInterruptFlag();
            g_cs_inside.store(kCsPrio[k]);
            g_cs_inside.store(0);
            OSEnableInterruptFlag();
            g_cs_near[k].store(0);
            g_cs_entries.fetch_add(1, std::memory_order_relaxed);
            // Outside for a few microseconds, longer than a stop sent to a
            // thread on another processor takes to reach it: a look mostly
            // finds the task outside, and it may enter before the stop.
            for (long i = 0; i < 10000; ++i) {
                g_cs_progress.store(i, std::memory_order_relaxed);
            }
        }
        OSTimeDly(1); // the other one runs too
        since = now_ms();
    }
}

void cs_control(void *) {
    PC_IntVectSet(1, cs_isr);
    OSTimeDly(150);
    long irqs = g_cs_irqs.load();
    CHECK(g_cs_breaches.load() == 0, "an interrupt handler ran %ld times while a task was inside a critical "
                                     "section or ran (task %d, -1: a task ran; %ld lines serviced)",
          g_cs_breaches.load(), g_cs_breach.load(), irqs);
    CHECK(irqs > 1000, "only %ld interrupts serviced", irqs);
    CHECK(g_cs_entries.load() > 10000, "only %ld critical sections entered", g_cs_entries.load());
    out("CS_IRQ lines=%ld critical-sections=%ld\n", irqs, g_cs_entries.load());
    pass();
}

int scenario_cs_irq() {
    OSInit();
    g_tick_look = cs_look;
    spawn(cs_control, kCsControlPrio);
    for (int k = 0; k < 2; ++k) {
        spawn(cs_task, kCsPrio[k], reinterpret_cast<void *>(static_cast<intptr_t>(k)));
    }
    std::printf("IRQTID=%d\n", hInterruptThread);
    std::fflush(stdout);
    OSStart();
    return 0;
}

} // namespace

const Scenario kStressScenarios[] = {
    {"stress", scenario_stress},
    {"cs_irq", scenario_cs_irq},
    {nullptr, nullptr},
};
