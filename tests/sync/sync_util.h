// sync_util.h - small helpers shared by the service tests in this folder.
#ifndef ORVALK_TESTS_SYNC_UTIL_H
#define ORVALK_TESTS_SYNC_UTIL_H

#include <functional>
#include <ostream>
#include <string>

#include "orvalk_test.h"

namespace sync_test {

// Runs fn inside one simulated interrupt (OSIntNesting is 1 while it runs).
inline void at_isr(std::function<void()> fn) {
    OSSimInterrupt([](void *arg) { (*static_cast<std::function<void()> *>(arg))(); }, &fn);
}

// One interrupt that first counts a clock tick and then runs fn: whatever fn
// does happens after the tick made its tasks ready and before any of them
// ran again.
inline void tick_then(std::function<void()> fn) {
    at_isr([&] {
        OSTimeTick();
        fn();
    });
}

inline unsigned free_events() {
    unsigned n = 0;
    for (OS_EVENT *p = OSEventFreeList; p != nullptr; p = static_cast<OS_EVENT *>(p->OSEventPtr)) {
        ++n;
    }
    return n;
}

// True when the task of priority prio is waiting on pevent's wait list.
inline bool waits_on(const OS_EVENT *pevent, INT8U prio) {
    return (pevent->OSEventTbl[prio >> 3] & (1u << (prio & 7u))) != 0u;
}

inline bool is_ready(INT8U prio) { return (OSRdyTbl[prio >> 3] & (1u << (prio & 7u))) != 0u; }

// Runs a call that the service must refuse and returns what changed in the
// kernel ("" if nothing did), with the kernel's nesting counters set as
// given for the duration of the call. Argument checks do not care how the
// level came about, so the counters are set directly.
inline std::string changes_of(const std::function<void()> &call, INT8U int_nesting = 0u,
                              INT8U lock_nesting = 0u) {
    const INT8U saved_int = OSIntNesting;
    const INT8U saved_lock = OSLockNesting;
    OSIntNesting = int_nesting;
    OSLockNesting = lock_nesting;
    const auto before = orvalk_test::KernelSnapshot::take();
    call();
    const auto after = orvalk_test::KernelSnapshot::take();
    OSIntNesting = saved_int;
    OSLockNesting = saved_lock;
    return orvalk_test::diff(before, after);
}

// An err cell pre-set to a value no service produces, so a test can tell
// "left untouched" from "set".
constexpr INT8U kUnset = 0xEEu;

// ---- Does a call schedule? --------------------------------------------------
// A service that readies nobody may still call the scheduler, and one that
// readies only less urgent tasks may forget to; neither shows unless a more
// urgent task is ready and waiting for the next scheduling point. The probe
// builds exactly that: task 30 runs `setup` (which may spawn more urgent
// tasks; they run at once and block), readies task 5 with a post that asks
// not to schedule, then runs `call`. Task 5 notes "probe", task 30 "call"
// once the call returns. The result is those two notes in order:
// kSchedules when the call scheduled, kNoSchedule when task 5 had to wait
// for task 30's next delay. Call once per test, in place of OSStart.
constexpr const char *kSchedules = "probe,call";
constexpr const char *kNoSchedule = "call,probe";

inline std::string sched_order(const std::function<void()> &setup,
                               const std::function<void()> &call) {
    OS_EVENT *gate = OSMboxCreate(nullptr);
    orvalk_test::spawn(5, [gate] {
        INT8U err = kUnset;
        (void)OSMboxPend(gate, 0u, &err);
        orvalk_test::note("probe");
        orvalk_test::park();
    });
    orvalk_test::spawn(30, [gate, setup, call] {
        setup();
        (void)OSMboxPostOpt(gate, gate, OS_POST_OPT_NO_SCHED);
        call();
        orvalk_test::note("call");
        OSTimeDly(1u);
        orvalk_test::park();
    });
    OSStart();
    std::string order;
    const std::string log = orvalk_test::run_log() + ",";
    for (size_t from = 0, comma; (comma = log.find(',', from)) != std::string::npos; from = comma + 1) {
        const std::string entry = log.substr(from, comma - from);
        if (entry == "probe" || entry == "call") {
            order += (order.empty() ? "" : ",") + entry;
        }
    }
    return order;
}

// One row of a scheduling table: `setup` makes the object (and any waiters)
// from task 30, `call` is the service call under test.
template <class Obj>
struct SchedCase {
    const char *what;
    std::function<Obj()> setup;
    std::function<void(Obj)> call;
    bool schedules;
};
template <class Obj>
std::ostream &operator<<(std::ostream &os, const SchedCase<Obj> &c) {
    return os << c.what;
}

// Names parameterised cases by their `what` (which must be an identifier).
struct ByWhat {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P> &p) const {
        return p.param.what;
    }
};

template <class Obj>
void expect_sched(const SchedCase<Obj> &c) {
    Obj obj{};
    EXPECT_EQ(sched_order([&] { obj = c.setup(); }, [&] { c.call(obj); }),
              c.schedules ? kSchedules : kNoSchedule)
        << c.what;
}

} // namespace sync_test

#endif // ORVALK_TESTS_SYNC_UTIL_H
