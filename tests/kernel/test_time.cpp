// The clock tick, tick stepping and the time services.
#include <ostream>
#include <vector>

#include "orvalk_test.h"

using namespace orvalk_test;

namespace {

class Time : public KernelTest {};

TEST_F(Time, DelayEndsOnTheNthTickWithPendOk) {
    ASSERT_EQ(spawn(10,
                    [] {
                        OSTimeDly(3);
                        note(static_cast<int>(OSTimeGet()));
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    OSTCBPrioTbl[10]->OSTCBStatPend = OS_STAT_PEND_TO; // must be reset by the expiry
    tick(2);
    EXPECT_EQ(OSTCBPrioTbl[10]->OSTCBDly, 1u);
    EXPECT_EQ(run_log(), "");
    tick();
    EXPECT_EQ(run_log(), "3");
    EXPECT_EQ(OSTCBPrioTbl[10]->OSTCBStatPend, OS_STAT_PEND_OK);
}

TEST_F(Time, ZeroDelayReturnsAtOnce) {
    ASSERT_EQ(spawn(10,
                    [] {
                        const KernelSnapshot before = KernelSnapshot::take();
                        const INT32U switches = OSSimSwitchCount();
                        OSTimeDly(0);
                        EXPECT_EQ(diff(before, KernelSnapshot::take()), "");
                        EXPECT_EQ(OSSimSwitchCount(), switches);
                        note("10");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "10");
}

TEST_F(Time, TickUntilRunJumpsToTheNextWakeUp) {
    ASSERT_EQ(spawn(10,
                    [] {
                        OSTimeDly(7);
                        note("woke");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(OSSimTickUntilRun(100), 7u);
    EXPECT_EQ(run_log(), "woke");
    EXPECT_EQ(OSTimeGet(), 7u);
}

TEST_F(Time, SuspendedTaskWhoseDelayExpiresWaitsForResume) {
    ASSERT_EQ(spawn(10,
                    [] {
                        OSTimeDly(2);
                        note("10");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    ASSERT_EQ(OSTaskSuspend(10), OS_ERR_NONE);
    tick(5);
    EXPECT_EQ(run_log(), "");
    EXPECT_EQ(OSTCBPrioTbl[10]->OSTCBDly, 0u);
    EXPECT_EQ(OSRdyTbl[1], 0u);
    ASSERT_EQ(OSTaskResume(10), OS_ERR_NONE);
    EXPECT_EQ(run_log(), "10");
}

TEST_F(Time, TickStepStates) {
    const struct {
        INT8U before;
        bool processed;
        INT8U after;
    } cases[] = {{OS_TICK_STEP_DIS, true, OS_TICK_STEP_DIS},
                 {OS_TICK_STEP_WAIT, false, OS_TICK_STEP_WAIT},
                 {OS_TICK_STEP_ONCE, true, OS_TICK_STEP_WAIT},
                 {7, true, OS_TICK_STEP_DIS}};
    ASSERT_EQ(spawn(10, [] { park(); }), OS_ERR_NONE);
    OSStart();
    for (const auto &c : cases) {
        OSTCBPrioTbl[10]->OSTCBDly = 5u; // a suspended task: counted down but never readied
        const INT32U t = OSTimeGet();
        const unsigned hook_calls = hooks().time_tick;
        OSTickStepState = c.before;
        tick();
        EXPECT_EQ(OSTimeGet(), t + 1u) << "state " << int(c.before);
        EXPECT_EQ(hooks().time_tick, hook_calls + 1u);
        EXPECT_EQ(OSTCBPrioTbl[10]->OSTCBDly, c.processed ? 4u : 5u) << "state " << int(c.before);
        EXPECT_EQ(OSTickStepState, c.after) << "state " << int(c.before);
    }
    OSTickStepState = OS_TICK_STEP_DIS;
    OSTCBPrioTbl[10]->OSTCBDly = 0u;
}

// The walk takes one critical section per task it examines, after the one
// for OSTime, and ends before the idle task, which it never looks at.
TEST_F(Time, TickWalksEveryTaskButIdleEachInACriticalSectionOfItsOwn) {
    for (INT8U prio : {INT8U{10}, INT8U{11}, INT8U{12}}) {
        ASSERT_EQ(spawn(prio, [] { park(); }), OS_ERR_NONE);
    }
    OSStart();
    OS_TCB *idle = OSTCBPrioTbl[OS_TASK_IDLE_PRIO];
    idle->OSTCBDly = 3u;
    OSTCBPrioTbl[11]->OSTCBDly = 2u;
    // The hook comes first also while running: before OSTime and any delay move.
    const INT32U t0 = OSTimeGet();
    INT32U time_in_hook = 0xEEu;
    INT16U dly_in_hook = 0xEEu;
    hooks().on_time_tick = [&time_in_hook, &dly_in_hook] {
        time_in_hook = OSTime;
        dly_in_hook = OSTCBPrioTbl[11]->OSTCBDly;
    };
    static INT32U enters;
    static INT32U leaves;
    OSSimInterrupt(
        [](void *) {
            const INT32U e = OSSimEnterCount();
            const INT32U l = OSSimLeaveCount();
            OSTimeTick();
            enters = OSSimEnterCount() - e;
            leaves = OSSimLeaveCount() - l;
        },
        nullptr);
    // 12, 11, 10 and the statistics task, plus the one for OSTime.
    EXPECT_EQ(enters, 5u);
    EXPECT_EQ(leaves, 5u);
    EXPECT_EQ(idle->OSTCBDly, 3u) << "the idle task was examined";
    EXPECT_EQ(OSTCBPrioTbl[11]->OSTCBDly, 1u);
    EXPECT_EQ(time_in_hook, t0);
    EXPECT_EQ(dly_in_hook, 2u);
    EXPECT_EQ(OSTimeGet(), t0 + 1u);
    idle->OSTCBDly = 0u;
    OSTCBPrioTbl[11]->OSTCBDly = 0u;
}

TEST_F(Time, TickBeforeStartOnlyCountsTimeAndRunsItsHookFirst) {
    ASSERT_EQ(spawn(10, [] { park(); }), OS_ERR_NONE);
    OSTCBPrioTbl[10]->OSTCBDly = 1u;
    INT32U time_in_hook = 99u;
    hooks().on_time_tick = [&time_in_hook] { time_in_hook = OSTime; };
    OSTimeTick();
    EXPECT_EQ(time_in_hook, 0u) << "the hook runs before OSTime is raised";
    EXPECT_EQ(OSTimeGet(), 1u);
    EXPECT_EQ(OSTCBPrioTbl[10]->OSTCBDly, 1u);
    OSTCBPrioTbl[10]->OSTCBDly = 0u;
}

TEST_F(Time, TimeSetGetAndWrap) {
    OSTimeSet(4294967295u);
    EXPECT_EQ(OSTimeGet(), 4294967295u);
    OSStart();
    tick();
    EXPECT_EQ(OSTimeGet(), 0u);
}

TEST_F(Time, DelayWithTheSchedulerLockedKeepsRunning) {
    ASSERT_EQ(spawn(10,
                    [] {
                        OSSchedLock();
                        OSTimeDly(2);
                        note("still running");
                        OSSimTick();
                        OSSimTick(); // the delay is counted although 10 is running
                        EXPECT_EQ(OSTCBCur->OSTCBDly, 0u);
                        OSSchedUnlock();
                        note("after unlock");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "still running,after unlock");
}

// ---- OSTimeDlyHMSM ---------------------------------------------------------

struct HmsmCase {
    INT8U h, m, s;
    INT16U ms;
    INT8U err;
    std::vector<INT16U> delays; // the partial delays, in order
};

// Printed by field: as bytes, GoogleTest would print the padding too.
void PrintTo(const HmsmCase &c, std::ostream *os) {
    *os << "{" << int{c.h} << ":" << int{c.m} << ":" << int{c.s} << "." << c.ms << ", err "
        << int{c.err} << ", " << c.delays.size() << " delays}";
}

// Runs OSTimeDlyHMSM in task 10 and records each partial delay as it starts,
// ending each early with OSTimeDlyResume (no need to tick 2^16 times).
class Hmsm : public KernelTest, public ::testing::WithParamInterface<HmsmCase> {};

TEST_P(Hmsm, ConvertsAndSplits) {
    static HmsmCase c;
    static INT8U result;
    c = GetParam();
    result = 0xEE;
    ASSERT_EQ(spawn(10,
                    [] {
                        result = OSTimeDlyHMSM(c.h, c.m, c.s, c.ms);
                        note("done");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    std::vector<INT16U> seen;
    while (run_log().empty() && seen.size() < 2000u) {
        seen.push_back(OSTCBPrioTbl[10]->OSTCBDly);
        ASSERT_EQ(OSTimeDlyResume(10), OS_ERR_NONE);
    }
    EXPECT_EQ(result, c.err);
    EXPECT_EQ(seen, c.delays);
}

std::vector<INT16U> hmsm_delays(INT16U first, unsigned pairs) {
    std::vector<INT16U> v;
    if (first != 0u) {
        v.push_back(first);
    }
    v.insert(v.end(), 2u * pairs, INT16U{32768});
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Time, Hmsm,
    ::testing::Values(
        HmsmCase{0, 0, 0, 0, OS_ERR_TIME_ZERO_DLY, {}},
        HmsmCase{0, 60, 0, 0, OS_ERR_TIME_INVALID_MINUTES, {}},
        HmsmCase{0, 60, 60, 1000, OS_ERR_TIME_INVALID_MINUTES, {}},
        HmsmCase{0, 0, 60, 0, OS_ERR_TIME_INVALID_SECONDS, {}},
        HmsmCase{0, 0, 60, 1000, OS_ERR_TIME_INVALID_SECONDS, {}},
        HmsmCase{0, 0, 0, 1000, OS_ERR_TIME_INVALID_MS, {}},
        HmsmCase{0, 0, 0, 5, OS_ERR_NONE, {}}, HmsmCase{0, 0, 0, 9, OS_ERR_NONE, {}},
        HmsmCase{0, 0, 0, 10, OS_ERR_NONE, {1}}, HmsmCase{0, 0, 0, 29, OS_ERR_NONE, {1}},
        HmsmCase{0, 0, 0, 30, OS_ERR_NONE, {2}}, HmsmCase{0, 0, 0, 100, OS_ERR_NONE, {5}},
        HmsmCase{0, 0, 0, 500, OS_ERR_NONE, {25}}, HmsmCase{0, 0, 0, 999, OS_ERR_NONE, {50}},
        HmsmCase{0, 0, 1, 0, OS_ERR_NONE, {50}}, HmsmCase{0, 1, 0, 0, OS_ERR_NONE, {3000}},
        HmsmCase{0, 21, 50, 700, OS_ERR_NONE, {65535}},
        HmsmCase{0, 21, 51, 480, OS_ERR_NONE, hmsm_delays(38, 1)},
        HmsmCase{1, 0, 0, 0, OS_ERR_NONE, hmsm_delays(48928, 2)},
        HmsmCase{255, 59, 59, 999, OS_ERR_NONE, hmsm_delays(8192, 703)}));

TEST_F(Time, DlyResumeChecksInOrder) {
    OSTCBPrioTbl[20] = OS_TCB_RESERVED;
    ASSERT_EQ(spawn(10, [] { park(); }), OS_ERR_NONE);
    const struct {
        INT8U prio;
        INT8U expected;
    } cases[] = {{63, OS_ERR_PRIO_INVALID}, {OS_PRIO_SELF, OS_ERR_PRIO_INVALID}, {64, OS_ERR_PRIO_INVALID}, {30, OS_ERR_TASK_NOT_EXIST}, {20, OS_ERR_TASK_NOT_EXIST}, {10, OS_ERR_TIME_NOT_DLY}};
    for (const auto &c : cases) {
        const KernelSnapshot before = KernelSnapshot::take();
        EXPECT_EQ(OSTimeDlyResume(c.prio), c.expected) << int(c.prio);
        EXPECT_EQ(diff(before, KernelSnapshot::take()), "") << int(c.prio);
    }
}

TEST_F(Time, DlyResumeOfAWaiterEndsItsWaitAsATimeout) {
    static OS_EVENT *sem;
    sem = OSSemCreate(0);
    ASSERT_EQ(spawn(10,
                    [] {
                        INT8U err = 0xEE;
                        OSSemPend(sem, 100, &err);
                        note(err);
                        park();
                    }),
              OS_ERR_NONE);
    ASSERT_EQ(spawn(11,
                    [] {
                        INT8U err = 0xEE;
                        OSSemPend(sem, 0, &err);
                        note(err);
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(OSTimeDlyResume(11), OS_ERR_TIME_NOT_DLY) << "waits without a timeout";
    EXPECT_EQ(OSTimeDlyResume(10), OS_ERR_NONE);
    EXPECT_EQ(run_log(), std::to_string(OS_ERR_TIMEOUT));
    EXPECT_EQ(sem->OSEventTbl[1], 0x08u) << "10 took itself off; 11 still waits";
}

TEST_F(Time, DlyResumeOfASuspendedTaskLeavesItSuspended) {
    ASSERT_EQ(spawn(10,
                    [] {
                        OSTimeDly(50);
                        note("10");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    ASSERT_EQ(OSTaskSuspend(10), OS_ERR_NONE);
    EXPECT_EQ(OSTimeDlyResume(10), OS_ERR_NONE);
    EXPECT_EQ(OSTCBPrioTbl[10]->OSTCBDly, 0u);
    EXPECT_EQ(run_log(), "");
    ASSERT_EQ(OSTaskResume(10), OS_ERR_NONE);
    EXPECT_EQ(run_log(), "10");
}

} // namespace
