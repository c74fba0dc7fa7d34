// Initialisation, the lowest-set-bit table, byte and name routines, the
// system tasks and the statistics.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "orvalk_test.h"

using namespace orvalk_test;

namespace {

class Core : public KernelTest {};

TEST_F(Core, StateAfterInit) {
    EXPECT_EQ(OSRunning, 0u);
    EXPECT_EQ(OSTaskCtr, 2u);
    EXPECT_EQ(OSRdyGrp, 0x80u);
    for (unsigned y = 0; y < 7u; ++y) {
        EXPECT_EQ(OSRdyTbl[y], 0u) << "row " << y;
    }
    EXPECT_EQ(OSRdyTbl[7], 0xC0u);

    // The task list: statistics task, then the idle task, last.
    ASSERT_EQ(OSTCBList, OSTCBPrioTbl[OS_TASK_STAT_PRIO]);
    EXPECT_EQ(OSTCBList, &OSTCBTbl[1]);
    EXPECT_EQ(OSTCBList->OSTCBPrev, nullptr);
    EXPECT_EQ(OSTCBList->OSTCBNext, &OSTCBTbl[0]);
    EXPECT_EQ(OSTCBPrioTbl[OS_TASK_IDLE_PRIO], &OSTCBTbl[0]);
    EXPECT_EQ(OSTCBTbl[0].OSTCBPrev, &OSTCBTbl[1]);
    EXPECT_EQ(OSTCBTbl[0].OSTCBNext, nullptr);
    for (unsigned p = 0; p < OS_TASK_STAT_PRIO; ++p) {
        EXPECT_EQ(OSTCBPrioTbl[p], nullptr) << "priority " << p;
    }

    // The free list: blocks 2 to 63 in table order.
    const OS_TCB *free = OSTCBFreeList;
    for (unsigned i = 2; i < 64u; ++i) {
        ASSERT_EQ(free, &OSTCBTbl[i]);
        EXPECT_EQ(str(free->OSTCBTaskName), "?");
        free = free->OSTCBNext;
    }
    EXPECT_EQ(free, nullptr);

    EXPECT_EQ(str(OSTCBTbl[0].OSTCBTaskName), "Orvalk Idle");
    EXPECT_EQ(str(OSTCBTbl[1].OSTCBTaskName), "Orvalk Stat");
    EXPECT_EQ(OSTCBTbl[0].OSTCBId, OS_TASK_IDLE_ID);
    EXPECT_EQ(OSTCBTbl[1].OSTCBId, OS_TASK_STAT_ID);
    EXPECT_EQ(OSTCBTbl[0].OSTCBOpt, OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR);
    EXPECT_EQ(OSTCBTbl[0].OSTCBStkBottom, &OSTaskIdleStk[0]);
    EXPECT_EQ(OSTCBTbl[1].OSTCBStkSize, OS_TASK_STAT_STK_SIZE);

    // The event pool: every block free and chained in table order.
    const OS_EVENT *ev = OSEventFreeList;
    for (unsigned i = 0; i < OS_MAX_EVENTS; ++i) {
        ASSERT_EQ(ev, &OSEventTbl[i]);
        EXPECT_EQ(ev->OSEventType, OS_EVENT_TYPE_UNUSED);
        EXPECT_EQ(str(ev->OSEventName), "?");
        ev = static_cast<const OS_EVENT *>(ev->OSEventPtr);
    }
    EXPECT_EQ(ev, nullptr);

    EXPECT_EQ(hooks().init_end, 1u);
    EXPECT_EQ(hooks().task_create, 2u);
}

TEST_F(Core, InitAfterARunStartsAfreshButLeavesUsageAndTickStep) {
    ASSERT_EQ(spawn(10, [] { park(); }), OS_ERR_NONE);
    OSStart();
    tick(3);
    OSTickStepState = OS_TICK_STEP_WAIT;
    OSCPUUsage = 42;
    OSCtxSwCtr = 1234u;
    OSIdleCtr = 55u;
    OSIdleCtrRun = 66u;
    OSIdleCtrMax = 77u;
    OSStatRdy = 1u;
    OSPrioHighRdy = 10u;
    OSTCBHighRdy = OSTCBPrioTbl[10];
    OSInit();
    EXPECT_EQ(OSRunning, 0u);
    EXPECT_EQ(OSTime, 0u);
    EXPECT_EQ(OSIntNesting, 0u);
    EXPECT_EQ(OSLockNesting, 0u);
    EXPECT_EQ(OSTaskCtr, 2u);
    EXPECT_EQ(OSCtxSwCtr, 0u);
    EXPECT_EQ(OSIdleCtr, 0u);
    EXPECT_EQ(OSIdleCtrRun, 0u);
    EXPECT_EQ(OSIdleCtrMax, 0u);
    EXPECT_EQ(OSStatRdy, 0u);
    EXPECT_EQ(OSPrioCur, 0u);
    EXPECT_EQ(OSPrioHighRdy, 0u);
    EXPECT_EQ(OSTCBHighRdy, nullptr);
    EXPECT_EQ(OSTCBPrioTbl[10], nullptr);
    EXPECT_EQ(OSRdyTbl[1], 0u);
    EXPECT_EQ(OSTCBFreeList, &OSTCBTbl[2]);
    EXPECT_EQ(OSTCBCur, nullptr);
    EXPECT_EQ(OSTickStepState, OS_TICK_STEP_WAIT);
    EXPECT_EQ(OSCPUUsage, 42);
    OSTickStepState = OS_TICK_STEP_DIS;

    // And the fresh system runs.
    ASSERT_EQ(spawn(10, [] {
                  note(10);
                  park();
              }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "10");
}

// The steps of OSInit in their order, seen from the hooks: every pool and
// the ready list are rebuilt before the first task is created; the idle task
// is created, then named, then the statistics task follows; the end hook
// comes last.
TEST_F(Core, InitRebuildsThePoolsThenCreatesIdleThenStatisticsThenEnds) {
    ASSERT_NE(OSSemCreate(0), nullptr); // the free lists are no longer at their start
    OSQFreeList = nullptr;
    OSFlagFreeList = nullptr;
    OSMemFreeList = nullptr;
    OSTaskCtr = 9u;
    std::vector<std::string> seen;
    const auto idle_name = [] {
        const OS_TCB *idle = OSTCBPrioTbl[OS_TASK_IDLE_PRIO];
        return idle == nullptr || idle == OS_TCB_RESERVED ? std::string("-")
                                                          : str(idle->OSTCBTaskName);
    };
    hooks().on_task_create = [&seen, &idle_name](OS_TCB *ptcb) {
        const bool pools = OSEventFreeList == &OSEventTbl[0] && OSQFreeList == &OSQTbl[0] &&
                           OSFlagFreeList == &OSFlagTbl[0] && OSMemFreeList == &OSMemTbl[0];
        seen.push_back("create " + std::to_string(ptcb->OSTCBPrio) + " tasks " +
                       std::to_string(OSTaskCtr) + " rdy " + std::to_string(OSRdyGrp) + " idle " +
                       idle_name() + (pools ? "" : " pools not built"));
    };
    hooks().on_init_end = [&seen, &idle_name] {
        seen.push_back("end tasks " + std::to_string(OSTaskCtr) + " idle " + idle_name() +
                       " stat " + str(OSTCBPrioTbl[OS_TASK_STAT_PRIO]->OSTCBTaskName));
    };
    OSInit();
    EXPECT_EQ(seen, (std::vector<std::string>{"create 63 tasks 0 rdy 0 idle -",
                                              "create 62 tasks 1 rdy 128 idle Orvalk Idle",
                                              "end tasks 2 idle Orvalk Idle stat Orvalk Stat"}));
}

TEST(CoreTables, UnMapTblGivesTheLowestSetBit) {
    for (unsigned i = 1; i < 256u; ++i) {
        EXPECT_EQ(OSUnMapTbl[i], static_cast<INT8U>(__builtin_ctz(i))) << "entry " << i;
    }
    EXPECT_EQ(OSUnMapTbl[0], 0u);
}

TEST(CoreTables, VersionIs284EvenBeforeInit) { EXPECT_EQ(OSVersion(), 284u); }

TEST(CoreStrings, StrLenSaturatesSoThatLongNamesStayLong) {
    const struct {
        size_t len;
        INT8U expected;
    } cases[] = {{0, 0}, {1, 1}, {15, 15}, {16, 16}, {254, 254}, {255, 255}, {256, 255}, {300, 255}, {511, 255}, {1000, 255}};
    for (const auto &c : cases) {
        Text t(std::string(c.len, 'n'));
        EXPECT_EQ(OS_StrLen(t.data()), c.expected) << "length " << c.len;
    }
}

TEST(CoreStrings, StrCopyCopiesTheNulAndCountsCharacters) {
    INT8U dst[8];
    std::memset(dst, 0xEE, sizeof dst);
    Text src("abc");
    EXPECT_EQ(OS_StrCopy(dst, src.data()), 3u);
    EXPECT_EQ(str(dst), "abc");
    EXPECT_EQ(dst[4], 0xEEu) << "wrote past the NUL";
    Text empty("");
    EXPECT_EQ(OS_StrCopy(dst, empty.data()), 0u);
    EXPECT_EQ(dst[0], 0u);
}

TEST(CoreStrings, MemClrAndMemCopyTouchExactlySizeBytes) {
    INT8U buf[6] = {1, 2, 3, 4, 5, 6};
    OS_MemClr(buf + 1, 4);
    EXPECT_EQ(buf[0], 1u);
    EXPECT_EQ(buf[1] | buf[2] | buf[3] | buf[4], 0u);
    EXPECT_EQ(buf[5], 6u);
    INT8U src[4] = {9, 8, 7, 6};
    OS_MemCopy(buf, src, 3);
    EXPECT_EQ(buf[0], 9u);
    EXPECT_EQ(buf[2], 7u);
    EXPECT_EQ(buf[3], 0u);
    OS_MemCopy(buf, src, 0);
    EXPECT_EQ(buf[0], 9u);
}

// The initial frame sits just below the top element: one word per pointer
// on i386 (12 bytes used: top word, argument, entry) and two words per
// pointer on x86_64 (20 bytes used).
TEST_F(Core, StackCheckOfTheSystemTasks) {
    const INT32U used = sizeof(void *) == 4u ? 12u : 20u;
    for (INT8U prio : {INT8U{OS_TASK_IDLE_PRIO}, INT8U{OS_TASK_STAT_PRIO}}) {
        OS_STK_DATA d{};
        ASSERT_EQ(OSTaskStkChk(prio, &d), OS_ERR_NONE);
        EXPECT_EQ(d.OSFree, 2048u - used) << "priority " << int(prio);
        EXPECT_EQ(d.OSUsed, used) << "priority " << int(prio);
    }
}

struct UsageCase {
    INT32U idle_max;
    INT32U passes;
    INT8S usage;
};

// Without a printer of its own GoogleTest prints a parameter as its bytes,
// the padding's uninitialised ones too (in the test list and in failures).
void PrintTo(const UsageCase &c, std::ostream *os) {
    *os << "{idle_max " << c.idle_max << ", passes " << c.passes << ", usage " << int{c.usage} << "}";
}

class CpuUsage : public KernelTest, public ::testing::WithParamInterface<UsageCase> {};

// The statistics task, driven for real: calibration set, then one period of
// 5 ticks in which the idle task makes a known number of passes.
TEST_P(CpuUsage, FromIdlePassesOfOnePeriod) {
    const UsageCase c = GetParam();
    OSIdleCtrMax = c.idle_max;
    OSStatRdy = 1u;
    OSStart(); // the statistics task takes its first (empty) period, then the idle task passes once
    ASSERT_EQ(OSIdleCtr, 1u);
    ASSERT_EQ(hooks().task_stat, 1u);
    OSSimIdle(c.passes - 1u);
    tick(5);
    EXPECT_EQ(hooks().task_stat, 2u);
    EXPECT_EQ(OSIdleCtrRun, c.passes);
    EXPECT_EQ(OSCPUUsage, c.usage);
}

INSTANTIATE_TEST_SUITE_P(Core, CpuUsage,
                         ::testing::Values(UsageCase{1000, 400, 60}, UsageCase{1000, 1000, 0},
                                           UsageCase{1000, 3000, 0}, UsageCase{1000, 10, 99},
                                           UsageCase{1000, 1001, 0}, UsageCase{100, 37, 63},
                                           UsageCase{99, 1, 0}, UsageCase{99, 50, 0}));

// The scale (calibration / 100) is taken when the statistics task starts and
// kept while it is non-zero: a later change of OSIdleCtrMax is not seen.
TEST_F(Core, UsageScaleIsFixedOnceNonZero) {
    OSIdleCtrMax = 1000u; // 10 passes per percent
    OSStatRdy = 1u;
    OSStart();
    OSIdleCtrMax = 100000u;
    OSSimIdle(399u);
    tick(5);
    ASSERT_EQ(OSIdleCtrRun, 400u);
    EXPECT_EQ(OSCPUUsage, 60);
}

// A zero scale gives 0 % and is taken again from OSIdleCtrMax in each period
// until it is non-zero; the period that finds it 0 still reports 0 %.
TEST_F(Core, ZeroUsageScaleIsRetakenEachPeriod) {
    OSIdleCtrMax = 50u;
    OSStatRdy = 1u;
    OSStart();
    EXPECT_EQ(OSCPUUsage, 0);
    OSIdleCtrMax = 1000u;
    OSCPUUsage = 33;
    OSSimIdle(399u);
    tick(5); // the scale was still 0 here: 0 %, then 10
    EXPECT_EQ(OSCPUUsage, 0);
    OSSimIdle(399u);
    tick(5);
    ASSERT_EQ(OSIdleCtrRun, 400u);
    EXPECT_EQ(OSCPUUsage, 60);
}

TEST_F(Core, StatInitCalibratesOverOnePeriod) {
    ASSERT_EQ(spawn(10,
                    [] {
                        OSStatInit();
                        note("calibrated");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart(); // 10 delays 2, the statistics task polls every 10 ticks
    EXPECT_EQ(OSStatRdy, 0u);
    tick(2); // 10 clears the idle count and delays 5; the idle task passes once
    ASSERT_EQ(OSIdleCtr, 1u);
    OSSimIdle(249);
    tick(4);
    EXPECT_EQ(run_log(), "");
    tick(1);
    EXPECT_EQ(run_log(), "calibrated");
    EXPECT_EQ(OSIdleCtrMax, 250u);
    EXPECT_EQ(OSStatRdy, 1u);
}

TEST_F(Core, StatisticsTaskWaitsForCalibrationThenSweepsStacks) {
    ASSERT_EQ(spawn_ext(
                  10, [] { park(); }, 10, OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR),
              OS_ERR_NONE);
    ASSERT_EQ(spawn(11, [] { park(); }), OS_ERR_NONE);
    OSStart();
    tick(30);
    EXPECT_EQ(hooks().task_stat, 0u) << "ran before OSStatRdy";
    EXPECT_EQ(OSTCBPrioTbl[OS_TASK_IDLE_PRIO]->OSTCBStkBase, nullptr);
    OSIdleCtrMax = 1000u;
    OSStatRdy = 1u;
    tick(10); // the next poll sees the calibration
    EXPECT_EQ(hooks().task_stat, 1u);
    tick(5);
    EXPECT_EQ(hooks().task_stat, 2u);

    const INT32U frame = sizeof(void *) == 4u ? 12u : 20u;
    const OS_TCB *idle = OSTCBPrioTbl[OS_TASK_IDLE_PRIO];
    EXPECT_EQ(idle->OSTCBStkBase, &OSTaskIdleStk[0] + OS_TASK_IDLE_STK_SIZE);
    EXPECT_EQ(idle->OSTCBStkUsed, frame);
    const OS_TCB *t10 = OSTCBPrioTbl[10];
    EXPECT_EQ(t10->OSTCBStkBase, stack_bottom(10) + kTaskStkSize);
    EXPECT_EQ(t10->OSTCBStkUsed, frame);
    // Created without stack checking: skipped.
    EXPECT_EQ(OSTCBPrioTbl[11]->OSTCBStkBase, nullptr);
    EXPECT_EQ(OSTCBPrioTbl[11]->OSTCBStkUsed, 0u);
}

TEST_F(Core, IdleTaskCountsPassesAndCallsItsHook) {
    OSStart();
    EXPECT_EQ(OSIdleCtr, 1u);
    OSSimIdle(9);
    EXPECT_EQ(OSIdleCtr, 10u);
    EXPECT_EQ(hooks().task_idle, 9u) << "the hook follows each pass; the last pass's hook is still to come";
}

} // namespace
