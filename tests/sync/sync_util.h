// sync_util.h - small helpers shared by the service tests in this folder.
#ifndef ORVALK_TESTS_SYNC_UTIL_H
#define ORVALK_TESTS_SYNC_UTIL_H

#include <functional>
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

} // namespace sync_test

#endif // ORVALK_TESTS_SYNC_UTIL_H
