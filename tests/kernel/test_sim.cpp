// The simulation port itself: the initial frame, the interrupt-flag checks
// that make it catch critical-section faults, and the driving functions.
#include <cstring>

#include "orvalk_test.h"

using namespace orvalk_test;

namespace {

// Checks that the simulated port builds the expected stack frame, records misuse of critical
// sections and switches, and drives interrupts and idle time faithfully. The fault tests provoke
// an error on purpose and collect it with take_fault, which also clears it; a fault left behind
// would fail the fixture's final check. The remaining tests run real tasks through OSStart, ticks
// and OSSimIdle, and compare logs and counters.
class Sim : public KernelTest {
  protected:
    // Reads and clears the port's faults so that the fixture's own check at
    // the end only sees faults the test did not expect.
    static std::string take_fault() {
        // The text is copied into a string before the faults are cleared, so the result does not
        // depend on the port's own buffer.
        std::string text = OSSimFaultCount() != 0u ? OSSimFaultText() : "";
        OSSimFaultClear();
        return text;
    }
};

void entry_fn(void *) {}

TEST(SimFrame, MatchesTheLinuxPortsLayout) {
    OS_STK stk[512];
    for (auto &w : stk) {
        // A known pattern in every word makes it possible to see which ones the frame leaves
        // alone.
        w = 0xDEADBEEFu;
    }
    int arg = 0;
    OS_STK *sp = OSTaskStkInit(entry_fn, &arg, &stk[511], 0);
    constexpr unsigned words = sizeof(void *) / sizeof(OS_STK); // 1 on i386, 2 on x86_64
    // The frame holds two pointers below the top word. With two words per pointer, sp is at index
    // 507, the function at 507 and 508, the argument at 509 and 510, and 511 stays untouched.
    EXPECT_EQ(sp, &stk[511 - 2 * words]);
    EXPECT_EQ(stk[511], 0xDEADBEEFu) << "the top word is not written";
    void *pdata = nullptr;
    OS_TASK_FN fn = nullptr;
    // Copied bytewise because a pointer may span two stack words and need not be aligned for a
    // direct read.
    std::memcpy(&pdata, &stk[511 - words], sizeof pdata);
    std::memcpy(&fn, &stk[511 - 2 * words], sizeof fn);
    EXPECT_EQ(pdata, &arg);
    EXPECT_EQ(fn, &entry_fn);
    EXPECT_EQ(stk[511 - 2 * words - 1], 0xDEADBEEFu) << "nothing below the frame";
}

TEST_F(Sim, CatchesCriticalSectionImbalance) {
    OSDisableInterruptFlag();
    // The interrupt flag is a state and not a depth: a second disable is a fault, and after one
    // enable the next enable is a fault too.
    OSDisableInterruptFlag();
    EXPECT_NE(take_fault().find("already disabled"), std::string::npos);
    OSEnableInterruptFlag();
    OSEnableInterruptFlag();
    EXPECT_NE(take_fault().find("left while interrupts were enabled"), std::string::npos);
    EXPECT_TRUE(OSSimIntEnabled());
}

TEST_F(Sim, CatchesAnInterruptRaisedWithInterruptsDisabled) {
    static bool ran;
    // A static keeps its value if the test is repeated in the same process, so it is reset here.
    ran = false;
    OSDisableInterruptFlag();
    OSSimInterrupt([](void *) { ran = true; }, nullptr);
    OSEnableInterruptFlag();
    // The refused interrupt is dropped, not kept for later: the handler has not run even after
    // interrupts are enabled again.
    EXPECT_FALSE(ran);
    EXPECT_NE(take_fault().find("interrupt raised"), std::string::npos);
}

// Each bad request names the calling task itself (or no task) as the one to
// run, so that the port records the fault without leaving the task.
TEST_F(Sim, CatchesSwitchRequestsAtForbiddenMoments) {
    static std::vector<std::string> faults;
    faults.clear();
    ASSERT_EQ(spawn(10,
                    [] {
                        // Makes one switch request, then points the high-ready pair back at the
                        // current task so that later scheduling starts from consistent values.
                        // Collecting the fault each time ties one text to one request.
                        auto request = [](OS_TCB *target, INT8U prio) {
                            OSTCBHighRdy = target;
                            OSPrioHighRdy = prio;
                            OSCtxSw();
                            OSPrioHighRdy = OSPrioCur;
                            OSTCBHighRdy = OSTCBCur;
                            faults.push_back(take_fault());
                        };
                        request(OSTCBCur, 10); // interrupts enabled
                        // The lock is taken before interrupts are disabled and released after they
                        // are enabled, because these services use critical sections of their own
                        // and nesting them would add another fault.
                        OSSchedLock();
                        OSDisableInterruptFlag();
                        request(OSTCBCur, 10); // scheduler locked
                        OSEnableInterruptFlag();
                        OSSchedUnlock();
                        OSDisableInterruptFlag();
                        request(nullptr, 30);                         // nobody at 30
                        // The block belongs to the statistics task at 62, so the priority table
                        // does not hold it at 61.
                        request(OSTCBPrioTbl[OS_TASK_STAT_PRIO], 61); // table disagrees
                        OSEnableInterruptFlag();
                        note("10 went on");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "10 went on");
    ASSERT_EQ(faults.size(), 4u);
    EXPECT_NE(faults[0].find("outside a critical section"), std::string::npos) << faults[0];
    EXPECT_NE(faults[1].find("scheduler locked"), std::string::npos) << faults[1];
    EXPECT_NE(faults[2].find("no task"), std::string::npos) << faults[2];
    EXPECT_NE(faults[3].find("no task"), std::string::npos) << faults[3];
}

TEST_F(Sim, CatchesATaskBodyThatReturnsAndDeletesIt) {
    ASSERT_EQ(OSTaskCreate([](void *) { note("body"); }, nullptr, stack_top(10), 10), OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "body");
    EXPECT_NE(take_fault().find("returned"), std::string::npos);
    // The port reports the return and also removes the task, which leaves its priority free.
    EXPECT_EQ(OSTCBPrioTbl[10], nullptr);
}

TEST_F(Sim, InterruptFromATaskRunsAtInterruptLevelAndSwitchesAtItsExit) {
    ASSERT_EQ(spawn(5,
                    [] {
                        OSTimeDly(1);
                        note(5);
                        park();
                    }),
              OS_ERR_NONE);
    ASSERT_EQ(spawn(20,
                    [] {
                        EXPECT_TRUE(OSSimInTask());
                        OSSimInterrupt(
                            [](void *) {
                                EXPECT_EQ(OSIntNesting, 1u);
                                // The tick makes 5 ready inside the handler, yet "isr" is still
                                // logged first, since the switch waits for the interrupt's exit.
                                OSTimeTick();
                                note("isr");
                            },
                            nullptr);
                        note(20);
                        park();
                    }),
              OS_ERR_NONE);
    EXPECT_FALSE(OSSimInTask());
    OSStart();
    EXPECT_EQ(run_log(), "isr,5,20");
    EXPECT_EQ(OSTime, 1u);
}

TEST_F(Sim, IdleIsRequiredForOSSimIdle) {
    // No idle task is running yet, so the request is recorded as a fault.
    OSSimIdle(1); // before OSStart
    EXPECT_NE(take_fault().find("OSSimIdle"), std::string::npos);
    OSStart();
    const INT32U before = OSIdleCtr;
    OSSimIdle(5);
    // Each of the five idle turns adds one to the counter.
    EXPECT_EQ(OSIdleCtr, before + 5u);
    EXPECT_EQ(take_fault(), "");
}

// A task readied by the idle task's hook runs before OSSimIdle returns.
TEST_F(Sim, IdleHookMayReadyATask) {
    ASSERT_EQ(spawn(10,
                    [] {
                        for (;;) {
                            // Each resume lets the loop make one pass and suspend again, so two
                            // idle turns give exactly two notes.
                            OSTaskSuspend(OS_PRIO_SELF);
                            note("10");
                        }
                    }),
              OS_ERR_NONE);
    OSStart();
    // Installed after OSStart, when task 10 has already suspended itself and can be resumed.
    hooks().on_task_idle = [] { OSTaskResume(10); };
    OSSimIdle(2);
    EXPECT_EQ(run_log(), "10,10");
}

TEST_F(Sim, CountsEntersLeavesAndSwitches) {
    const INT32U enters = OSSimEnterCount();
    const INT32U leaves = OSSimLeaveCount();
    // Serves as a call with exactly one critical section, so both counters must rise by one.
    OSTimeSet(5);
    EXPECT_EQ(OSSimEnterCount(), enters + 1u);
    EXPECT_EQ(OSSimLeaveCount(), leaves + 1u);
    ASSERT_EQ(spawn(10, [] { OSTimeDly(1); park(); }), OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(OSSimSwitchCount(), 2u); // 10 -> statistics -> idle; the start is not counted
    tick();
    // The tick adds two switches, idle to 10 and 10 back to idle, to the two made before it.
    EXPECT_EQ(OSSimSwitchCount(), 4u);
}

} // namespace
