// scenarios.cpp - the explorer's faulty scenarios and their fixes (see
// scenarios.h). Every scenario resets its own state first: the explorer runs
// it many times in one process.
#include "scenarios.h"

#include <cstdio>

namespace scenarios {

int kFaulty = 0;
int kFixed = 1;

namespace {

constexpr INT32U kStk = 512u;
OS_STK g_stk[4][kStk];

void create(OS_TASK_FN fn, int slot, INT8U prio) {
    OSTaskCreate(fn, nullptr, &g_stk[slot][kStk - 1u], prio);
}

[[noreturn]] void park() {
    for (;;) {
        OSTaskSuspend(OS_PRIO_SELF);
    }
}

bool fixed_version(void *arg) { return *static_cast<int *>(arg) == kFixed; }

// Fails the run with a reason unless ok.
int expect(bool ok, const char *why) {
    if (!ok) {
        OSExploreReason(why);
        return 1;
    }
    return 0;
}

// ---- Lost update --------------------------------------------------------------

namespace lost_update_impl {
bool fixed;
OS_EVENT *lock;
INT32U counter, high_updates;

void add_one() {
    INT8U err;
    if (fixed) {
        OSMutexPend(lock, 0u, &err);
    }
    const INT32U c = counter;
    OSSimPoint(); // between the read and the write
    counter = c + 1u;
    if (fixed) {
        OSMutexPost(lock);
    }
}

void high(void *) {
    for (;;) {
        OSTimeDly(1u);
        add_one();
        ++high_updates;
    }
}

void low(void *) {
    for (int i = 0; i < 3; ++i) {
        add_one();
    }
    park();
}

int run(void *arg) {
    INT8U err;
    fixed = fixed_version(arg);
    counter = high_updates = 0u;
    OSInit();
    lock = OSMutexCreate(5u, &err);
    create(high, 0, 10u);
    create(low, 1, 20u);
    OSStart();
    OSSimTicks(3u);
    return expect(counter == 3u + high_updates, "an update of the counter was lost");
}
} // namespace lost_update_impl

// ---- Lost wake-up -------------------------------------------------------------

namespace lost_wakeup_impl {
bool fixed;
OS_EVENT *sem;
volatile INT8U pending;
INT32U presses, handled, idle_since;
constexpr INT8U kPrio = 20u;

void button_isr(void *) {
    ++presses;
    pending = 1u;
    if (fixed) {
        OSSemPost(sem);
    } else {
        OSTaskResume(kPrio);
    }
}

void handler(void *) {
    INT8U err;
    for (;;) {
        if (fixed) {
            OSSemPend(sem, 0u, &err);
        } else if (pending == 0u) {
            idle_since = OSTimeGet(); // a kernel call: a point
            OSTaskSuspend(OS_PRIO_SELF);
        }
        pending = 0u;
        ++handled;
    }
}

int run(void *arg) {
    fixed = fixed_version(arg);
    pending = 0u;
    presses = handled = idle_since = 0u;
    OSInit();
    sem = OSSemCreate(0u);
    create(handler, 0, kPrio);
    OSStart();
    OSSimTicks(2u);
    return expect(handled == presses, "a button press was never handled (lost wake-up)");
}
} // namespace lost_wakeup_impl

// ---- Priority inversion -------------------------------------------------------

namespace inversion_impl {
bool fixed;
OS_EVENT *lock, *high_wake, *mid_wake;
volatile INT8U high_waiting;
INT32U inverted, high_done, low_work;

void take() {
    INT8U err;
    if (fixed) {
        OSMutexPend(lock, 0u, &err);
    } else {
        OSSemPend(lock, 0u, &err);
    }
}

void give() {
    if (fixed) {
        OSMutexPost(lock);
    } else {
        OSSemPost(lock);
    }
}

void high(void *) {
    INT8U err;
    for (;;) {
        OSSemPend(high_wake, 0u, &err);
        high_waiting = 1u;
        take();
        high_waiting = 0u;
        give();
        ++high_done;
    }
}

void mid(void *) {
    INT8U err;
    for (;;) {
        OSSemPend(mid_wake, 0u, &err);
        for (int i = 0; i < 3; ++i) {
            if (high_waiting != 0u) {
                ++inverted;
            }
            OSSimPoint();
        }
    }
}

void low(void *) {
    for (int round = 0; round < 2; ++round) {
        take();
        for (int i = 0; i < 3; ++i) {
            ++low_work;
            OSSimPoint();
        }
        give();
    }
    park();
}

void wake_high(void *) { OSSemPost(high_wake); }
void wake_mid(void *) { OSSemPost(mid_wake); }

int run(void *arg) {
    INT8U err;
    fixed = fixed_version(arg);
    high_waiting = 0u;
    inverted = high_done = low_work = 0u;
    OSInit();
    lock = fixed ? OSMutexCreate(5u, &err) : OSSemCreate(1u);
    high_wake = OSSemCreate(0u);
    mid_wake = OSSemCreate(0u);
    create(high, 0, 10u);
    create(mid, 1, 20u);
    create(low, 2, 30u);
    OSStart();
    OSSimTicks(1u);
    return expect(inverted == 0u,
                  "the medium task ran while the high task waited for the low task's lock");
}
} // namespace inversion_impl

// ---- Opposite-order mutex pends -----------------------------------------------

namespace opposite_impl {
bool fixed;
OS_EVENT *m1, *m2, *a_wake;
INT32U a_wakes, a_done, b_done;

void a_task(void *) {
    INT8U err;
    for (;;) {
        OSSemPend(a_wake, 0u, &err);
        OSMutexPend(m1, 0u, &err);
        OSMutexPend(m2, 0u, &err);
        ++a_done;
        OSMutexPost(m2);
        OSMutexPost(m1);
    }
}

void b_task(void *) {
    INT8U err;
    OS_EVENT *first = fixed ? m1 : m2;
    OS_EVENT *second = fixed ? m2 : m1;
    OSMutexPend(first, 0u, &err);
    OSSimPoint();
    OSMutexPend(second, 0u, &err);
    ++b_done;
    OSMutexPost(second);
    OSMutexPost(first);
    park();
}

void wake_a(void *) {
    ++a_wakes;
    OSSemPost(a_wake);
}

int run(void *arg) {
    INT8U err;
    fixed = fixed_version(arg);
    a_wakes = a_done = b_done = 0u;
    OSInit();
    m1 = OSMutexCreate(4u, &err);
    m2 = OSMutexCreate(5u, &err);
    a_wake = OSSemCreate(0u);
    create(a_task, 0, 10u);
    create(b_task, 1, 12u);
    OSStart();
    OSSimInterrupt(wake_a, nullptr);
    OSSimTicks(1u);
    return expect(a_done == a_wakes && b_done == 1u, "the two tasks deadlocked on the mutexes");
}
} // namespace opposite_impl

// ---- Mailbox overrun ----------------------------------------------------------

namespace overrun_impl {
bool fixed;
OS_EVENT *box;
void *slots[4];
int message;
INT32U sent, got, lost;

void rx_isr(void *) {
    ++sent;
    const INT8U err = fixed ? OSQPost(box, &message) : OSMboxPost(box, &message);
    if (err != OS_ERR_NONE) {
        ++lost;
    }
}

void consumer(void *) {
    INT8U err;
    for (;;) {
        void *m = fixed ? OSQPend(box, 0u, &err) : OSMboxPend(box, 0u, &err);
        if (m != nullptr) {
            ++got;
        }
    }
}

void busy(void *) {
    OSSchedLock(); // a stretch that must not be pre-empted by other tasks
    for (int i = 0; i < 4; ++i) {
        OSSimPoint();
    }
    OSSchedUnlock();
    park();
}

int run(void *arg) {
    fixed = fixed_version(arg);
    sent = got = lost = 0u;
    OSInit();
    box = fixed ? OSQCreate(slots, 4u) : OSMboxCreate(nullptr);
    create(busy, 0, 10u);
    create(consumer, 1, 20u);
    OSStart();
    OSSimTicks(1u);
    return expect(lost == 0u && got == sent, "a received message was lost (the mailbox was full)");
}
} // namespace overrun_impl

OS_EXPLORE_SOURCE g_button[] = {{"button", 2u, lost_wakeup_impl::button_isr, nullptr, 2u}};
OS_EXPLORE_SOURCE g_inversion[] = {{"high_irq", 2u, inversion_impl::wake_high, nullptr, 1u},
                                   {"mid_irq", 3u, inversion_impl::wake_mid, nullptr, 1u}};
OS_EXPLORE_SOURCE g_a_irq[] = {{"a_irq", 2u, opposite_impl::wake_a, nullptr, 1u}};
OS_EXPLORE_SOURCE g_rx[] = {{"rx", 4u, overrun_impl::rx_isr, nullptr, 2u}};

} // namespace

OS_EXPLORE_SCENARIO lost_update(int *version) {
    return {"lost_update", lost_update_impl::run, version, 1u, nullptr, 0u};
}
OS_EXPLORE_SCENARIO lost_wakeup(int *version) {
    return {"lost_wakeup", lost_wakeup_impl::run, version, 0u, g_button, 1u};
}
OS_EXPLORE_SCENARIO priority_inversion(int *version) {
    return {"priority_inversion", inversion_impl::run, version, 0u, g_inversion, 2u};
}
OS_EXPLORE_SCENARIO opposite_order(int *version) {
    return {"opposite_order", opposite_impl::run, version, 0u, g_a_irq, 1u};
}
OS_EXPLORE_SCENARIO mailbox_overrun(int *version) {
    return {"mailbox_overrun", overrun_impl::run, version, 0u, g_rx, 1u};
}

} // namespace scenarios
