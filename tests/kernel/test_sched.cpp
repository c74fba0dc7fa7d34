// Ready list, scheduler, scheduler lock, interrupt nesting and start.
#include "orvalk_test.h"

using namespace orvalk_test;

namespace {

// Checks which task runs, when a switch takes place and what holds it back: the scheduler lock,
// interrupt nesting, or a kernel that has not started. Tests create tasks with spawn, call OSStart
// and compare the order of their notes with the expected one; checks inside task bodies look at
// the counters at that very moment. The system tasks at priorities 62 and 63 are also present, so
// they show up in ready-list values and switch traces. Time moves only when a test or a task
// raises a tick.
class Sched : public KernelTest {};

TEST_F(Sched, HighestReadyPriorityRunsFirstAndDelaysInterleave) {
    // The lower-priority task is created first, so the expected order can only come from priority
    // and not from creation.
    ASSERT_EQ(spawn(12,
                    [] {
                        note(12);
                        OSTimeDly(1);
                        note(12);
                        park();
                    }),
              OS_ERR_NONE);
    ASSERT_EQ(spawn(10,
                    [] {
                        note(10);
                        // Both delays end on the same tick, and priority again decides who goes
                        // first.
                        OSTimeDly(1);
                        note(10);
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "10,12");
    tick();
    EXPECT_EQ(run_log(), "10,12,10,12");
    // 10 first (the start, not counted); 12; the statistics task's first
    // poll; idle; after the tick 10, 12, idle.
    EXPECT_EQ(switch_trace(), "10,12,62,63,10,12,63");
    // The trace has seven entries, and the first is the start, which leaves six counted switches.
    EXPECT_EQ(OSCtxSwCtr, 6u);
}

TEST_F(Sched, SchedNewPicksTheLowestReadyNumber) {
    ASSERT_EQ(spawn(5, [] { park(); }), OS_ERR_NONE);
    ASSERT_EQ(spawn(12, [] { park(); }), OS_ERR_NONE);
    // Before OSStart this only computes OSPrioHighRdy from the ready list; no task runs.
    OS_SchedNew();
    EXPECT_EQ(OSPrioHighRdy, 5u);
    // 0x01 for row 0 (task 5), 0x02 for row 1 (task 12) and 0x80 for row 7 (the system tasks 62
    // and 63) add up to 0x83.
    EXPECT_EQ(OSRdyGrp, 0x83u);
    ASSERT_EQ(OSTaskSuspend(5), OS_ERR_NONE); // not started: only leaves the ready list
    OS_SchedNew();
    EXPECT_EQ(OSPrioHighRdy, 12u);
    EXPECT_EQ(OSRdyGrp, 0x82u) << "row 0 emptied, its group bit must go";
    EXPECT_EQ(OSRdyTbl[1], 0x10u);
    ASSERT_EQ(OSTaskSuspend(12), OS_ERR_NONE);
    // Takes 62 out of row 7 and leaves only idle: 63 = 8 * 7 + 7, so both the row and the group
    // value are 0x80.
    ASSERT_EQ(OSTaskSuspend(OS_TASK_STAT_PRIO), OS_ERR_NONE);
    OS_SchedNew();
    EXPECT_EQ(OSPrioHighRdy, 63u);
    EXPECT_EQ(OSRdyGrp, 0x80u);
    EXPECT_EQ(OSRdyTbl[7], 0x80u);
}

TEST_F(Sched, CreatingAHigherPriorityTaskPreemptsALowerOneDoesNot) {
    ASSERT_EQ(spawn(20,
                    [] {
                        note("20a");
                        // The new task runs before spawn returns, which puts its note between
                        // "20a" and "20b".
                        EXPECT_EQ(spawn(10, [] { note(10); park(); }), OS_ERR_NONE);
                        note("20b");
                        const INT32U before = OSCtxSwCtr;
                        // This one only becomes ready. Its note comes last, once 20 has parked.
                        EXPECT_EQ(spawn(30, [] { note(30); park(); }), OS_ERR_NONE);
                        EXPECT_EQ(OSCtxSwCtr, before) << "creating a lower task requested a switch";
                        note("20c");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "20a,10,20b,20c,30");
}

TEST_F(Sched, NothingHappensWhenTheCurrentTaskIsStillTheHighest) {
    ASSERT_EQ(spawn(10,
                    [] {
                        // The global, the per-task and the port's own switch count are all saved,
                        // so a needless switch shows even if only one of them records it.
                        const INT32U ctr = OSCtxSwCtr;
                        const INT32U own = OSTCBCur->OSTCBCtxSwCtr;
                        const INT32U sw = OSSimSwitchCount();
                        OS_Sched();
                        EXPECT_EQ(OSCtxSwCtr, ctr);
                        EXPECT_EQ(OSTCBCur->OSTCBCtxSwCtr, own);
                        EXPECT_EQ(OSSimSwitchCount(), sw);
                        note("done");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "done");
}

TEST_F(Sched, LockSaturatesAt255AndTheLastUnlockSchedulesOnce) {
    ASSERT_EQ(spawn(20,
                    [] {
                        // One call more than an 8-bit counter can hold. Were it to wrap, the 256th
                        // lock would bring the nesting to 0 and unlock the scheduler.
                        for (int i = 0; i < 256; ++i) {
                            OSSchedLock();
                        }
                        EXPECT_EQ(OSLockNesting, 255u);
                        // Task 5 becomes ready but cannot preempt while the lock is held; "still
                        // 20" in the log ahead of "5" proves it.
                        EXPECT_EQ(spawn(5, [] { note(5); park(); }), OS_ERR_NONE);
                        // Since the last lock was absorbed, 255 unlocks are enough to reach 0.
                        // These 254 stop at 1, one short of scheduling.
                        for (int i = 0; i < 254; ++i) {
                            OSSchedUnlock();
                        }
                        EXPECT_EQ(OSLockNesting, 1u);
                        note("still 20");
                        // Nesting goes from 1 to 0, and task 5 runs to its park before this call
                        // returns.
                        OSSchedUnlock();
                        EXPECT_EQ(OSTCBPrioTbl[5]->OSTCBCtxSwCtr, 1u);
                        note("20 again");
                        OSSchedUnlock(); // at 0: nothing
                        EXPECT_EQ(OSLockNesting, 0u);
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "still 20,5,20 again");
}

TEST_F(Sched, UnlockAtZeroChangesNothing) {
    ASSERT_EQ(spawn(20,
                    [] {
                        const KernelSnapshot before = KernelSnapshot::take();
                        // Without a matching lock the counter is already 0; counting down would
                        // wrap it to 255 and lock the scheduler.
                        OSSchedUnlock();
                        EXPECT_EQ(diff(before, KernelSnapshot::take()), "");
                        note("ok");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "ok");
}

TEST_F(Sched, LockedSchedulerHoldsOffTheSwitchAtInterruptExit) {
    ASSERT_EQ(spawn(5,
                    [] {
                        // Gives the processor to 20, which can then take the lock before the tick
                        // makes 5 ready again.
                        OSTimeDly(1);
                        note(5);
                        park();
                    }),
              OS_ERR_NONE);
    ASSERT_EQ(spawn(20,
                    [] {
                        OSSchedLock();
                        OSSimTick(); // readies 5, but no switch while locked
                        note("20 locked");
                        // The switch put off at interrupt exit is made up here, so "5" is logged
                        // before this call returns.
                        OSSchedUnlock();
                        note("20 unlocked");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "20 locked,5,20 unlocked");
}

// Lock and unlock before OSStart and lock at interrupt level change nothing;
// an unlock at interrupt level counts down but does not schedule.
TEST_F(Sched, LockCallsAbsorbedOutsideTaskLevel) {
    OSSchedLock();
    EXPECT_EQ(OSLockNesting, 0u);
    // Set by hand to a non-zero depth, so that an unlock which did count would show as 1.
    OSLockNesting = 2u;
    OSSchedUnlock();
    EXPECT_EQ(OSLockNesting, 2u) << "unlock before OSStart must do nothing";
    // Put back by hand, because the kernel must start with the scheduler unlocked.
    OSLockNesting = 0u;

    ASSERT_EQ(spawn(20,
                    [] {
                        // Brings the depth to 1 at task level, so the handler can show both that
                        // its lock adds nothing and that its unlock takes one away.
                        OSSchedLock();
                        OSSimInterrupt(
                            [](void *) {
                                OSSchedLock();
                                EXPECT_EQ(OSLockNesting, 1u);
                                OSSchedUnlock();
                                EXPECT_EQ(OSLockNesting, 0u);
                            },
                            nullptr);
                        note("20");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "20");
}

TEST_F(Sched, InterruptEntryAndExitDoNothingBeforeStart) {
    OSIntEnter();
    EXPECT_EQ(OSIntNesting, 0u);
    // Forced to 1, since an exit that did nothing could not be told from one that stopped at 0.
    OSIntNesting = 1u;
    OSIntExit();
    EXPECT_EQ(OSIntNesting, 1u);
    OSIntNesting = 0u;
}

// Interrupt nesting saturates at 255 on entry and never goes below 0 on exit.
TEST_F(Sched, InterruptNestingSaturatesAndNeverWraps) {
    ASSERT_EQ(spawn(20,
                    [] {
                        OSSimInterrupt(
                            [](void *) {
                                OSIntNesting = 255u;
                                OSIntEnter();
                                EXPECT_EQ(OSIntNesting, 255u);
                                // Restores the true depth of this single interrupt, so that the
                                // exit that follows the handler brings it back to 0.
                                OSIntNesting = 1u;
                            },
                            nullptr);
                        EXPECT_EQ(OSIntNesting, 0u);
                        OSIntExit(); // a stray exit at task level
                        EXPECT_EQ(OSIntNesting, 0u);
                        note("20");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "20");
}

TEST_F(Sched, SwitchRequestedInAnInterruptHappensAtTheOutermostExit) {
    ASSERT_EQ(spawn(5,
                    [] {
                        // Task 5 steps aside first, so that 20 can run and later make it ready
                        // from the inner handler.
                        OSTaskSuspend(OS_PRIO_SELF);
                        note(5);
                        park();
                    }),
              OS_ERR_NONE);
    ASSERT_EQ(spawn(20,
                    [] {
                        OSSimInterrupt(
                            [](void *) {
                                EXPECT_EQ(OSIntNesting, 1u);
                                OSSimInterrupt(
                                    [](void *) {
                                        EXPECT_EQ(OSIntNesting, 2u);
                                        // At nesting 2 the resume only marks 5 as ready. The inner
                                        // exit lowers the depth to 1 and still does not switch;
                                        // the outer exit reaches 0 and does, so 5 runs before 20
                                        // continues.
                                        EXPECT_EQ(OSTaskResume(5), OS_ERR_NONE);
                                        note("inner");
                                    },
                                    nullptr);
                                note("outer");
                            },
                            nullptr);
                        note("20");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "inner,outer,5,20");
    EXPECT_EQ(OSIntNesting, 0u);
}

TEST_F(Sched, SecondStartHasNoEffect) {
    ASSERT_EQ(spawn(10,
                    [] {
                        const KernelSnapshot before = KernelSnapshot::take();
                        // Tried once from a running task and once more below from the test itself,
                        // after the tasks have settled.
                        OSStart();
                        EXPECT_EQ(diff(before, KernelSnapshot::take()), "");
                        note("10");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "10");
    const KernelSnapshot before = KernelSnapshot::take();
    OSStart();
    EXPECT_EQ(diff(before, KernelSnapshot::take()), "");
}

TEST_F(Sched, StartRunsTheHighestReadyTaskWithoutCountingASwitch) {
    // A lower-priority task is ready as well, so the start has a real choice to make.
    ASSERT_EQ(spawn(30, [] { park(); }), OS_ERR_NONE);
    ASSERT_EQ(spawn(7,
                    [] {
                        EXPECT_EQ(OSPrioCur, 7u);
                        EXPECT_EQ(OSTCBCur, OSTCBPrioTbl[7]);
                        // Starting 7 leaves the global switch counter at zero, even though the
                        // task is already running.
                        EXPECT_EQ(OSCtxSwCtr, 0u);
                        EXPECT_EQ(OSRunning, 1u);
                        note(7);
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "7");
}

// Each switch shows the hook the outgoing task as current and the incoming
// one as OSTCBHighRdy.
TEST_F(Sched, SwitchHookSeesOutgoingAndIncoming) {
    std::vector<std::string> seen;
    hooks().on_task_sw = [&seen] {
        // Records the task blocks and the priority variables separately, as in "10>62/10>62", so a
        // pair that falls out of step is visible.
        seen.push_back(std::to_string(OSTCBCur->OSTCBPrio) + ">" +
                       std::to_string(OSTCBHighRdy->OSTCBPrio) + "/" +
                       std::to_string(OSPrioCur) + ">" + std::to_string(OSPrioHighRdy));
    };
    ASSERT_EQ(spawn(10,
                    [] {
                        OSTimeDly(1);
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    tick();
    // The start, 10 to 62, 62 to 63, then after the tick 63 to 10 and 10 to 63. The statistics
    // task is still delayed at that tick and does not appear again.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], "10>10/10>10"); // the first start
    EXPECT_EQ(seen[1], "10>62/10>62");
    EXPECT_EQ(seen[2], "62>63/62>63");
    EXPECT_EQ(seen[3], "63>10/63>10");
    EXPECT_EQ(seen[4], "10>63/10>63");
    // Only the return after the tick counts for the task; its first start does not.
    EXPECT_EQ(OSTCBPrioTbl[10]->OSTCBCtxSwCtr, 1u);
}

} // namespace
