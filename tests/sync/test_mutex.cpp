// Mutexes: ownership, the reserved inheritance priority and the moves of a
// raised owner wherever it is (ready, waiting elsewhere, delayed).
#include <ostream>
#include <vector>

#include "sync_util.h"

using namespace orvalk_test;
using sync_test::changes_of;
using sync_test::is_ready;
using sync_test::kUnset;
using sync_test::waits_on;

namespace {

// Lower numbers are more urgent. With 9 as the PIP, waiters at 5 and 6 outrank a raised owner,
// while tasks at 10, 15 and 20 rank below it.
constexpr INT8U kPip = 9;

class MutexTest : public KernelTest {
  protected:
    OS_EVENT *make(INT8U pip = kPip) {
        INT8U err = kUnset;
        OS_EVENT *m = OSMutexCreate(pip, &err);
        EXPECT_EQ(err, OS_ERR_NONE);
        return m;
    }
    static std::string e(INT8U err) { return std::to_string(err); }
    // Reads the running task's priority at the moment of the call, so a raised owner notes 9 and
    // not the priority it was spawned with.
    static std::string prio_of_self() { return std::to_string(OSTCBCur->OSTCBPrio); }
    // A task that waits `delay` ticks, pends on m and notes "prio:err".
    static void waiter(OS_EVENT *m, INT8U prio, INT16U delay, INT16U timeout = 0u) {
        // Captured by value, because waiter() returns before the task has finished with its
        // arguments.
        spawn(prio, [=] {
            // The delay lets a less urgent owner take the mutex first. Without it a waiter at 10
            // would run before an owner at 20 and find the mutex free.
            if (delay > 0u) {
                OSTimeDly(delay);
            }
            INT8U err = kUnset;
            OSMutexPend(m, timeout, &err);
            note(std::to_string(prio) + ":" + e(err));
            park();
        });
    }
};

// ---- Creation and the reserved priority -----------------------------------

TEST_F(MutexTest, ThePipIsReservedFromCreationToDeletion) {
    // The reservation is a marker in the priority table. While it stands, both a task and a second
    // mutex are refused at that priority; deletion clears the slot to null, after which a mutex
    // and then a task can use it.
    INT8U err = kUnset;
    EXPECT_EQ(OSMutexCreate(63u, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_PRIO_INVALID);
    EXPECT_EQ(OSMutexCreate(0xFFu, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_PRIO_INVALID);

    OS_EVENT *m = make();
    EXPECT_EQ(OSTCBPrioTbl[kPip], OS_TCB_RESERVED);
    EXPECT_EQ(spawn(kPip, [] { park(); }), OS_ERR_PRIO_EXIST);
    EXPECT_EQ(OSMutexCreate(kPip, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_PRIO_EXIST);

    EXPECT_EQ(OSMutexDel(m, OS_DEL_NO_PEND, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(OSTCBPrioTbl[kPip], nullptr);
    OS_EVENT *again = OSMutexCreate(kPip, &err);
    EXPECT_EQ(err, OS_ERR_NONE);
    // The second mutex has to go too, or its own reservation would make the spawn below fail.
    OSMutexDel(again, OS_DEL_NO_PEND, &err);
    EXPECT_EQ(spawn(kPip, [] { park(); }), OS_ERR_NONE);
}

TEST_F(MutexTest, CreateWithoutAFreeBlockGivesThePriorityBack) {
    // Semaphores use up the free event blocks, so the creation below fails for want of a block and
    // not for its priority. The PIP slot must then be empty, or that priority would stay lost to
    // tasks and mutexes.
    while (OSSemCreate(0u) != nullptr) {
    }
    INT8U err = kUnset;
    EXPECT_EQ(OSMutexCreate(kPip, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_PEVENT_NULL);
    EXPECT_EQ(OSTCBPrioTbl[kPip], nullptr);
}

// A free mutex reads as value 1 with 0xFF in place of an owner's priority.
TEST_F(MutexTest, QueryOfAFreeMutex) {
    OS_EVENT *m = make();
    OS_MUTEX_DATA d{};
    EXPECT_EQ(changes_of([&] { EXPECT_EQ(OSMutexQuery(m, &d), OS_ERR_NONE); }), "");
    EXPECT_EQ(d.OSValue, 1u);
    EXPECT_EQ(d.OSOwnerPrio, 0xFFu);
    EXPECT_EQ(d.OSMutexPIP, kPip);
}

// ---- Taking ---------------------------------------------------------------

struct TakeCase {
    bool by_accept;
    INT8U prio;
    INT8U expected_err;
};
inline std::ostream &operator<<(std::ostream &os, const TakeCase &c) {
    return os << (c.by_accept ? "accept" : "pend") << "@" << static_cast<unsigned>(c.prio);
}

class MutexTake : public MutexTest, public ::testing::WithParamInterface<TakeCase> {};

// A caller at 5 is more urgent than the PIP of 9, so raising it would make no sense. It still gets
// the mutex, and OS_ERR_PIP_LOWER comes as a warning along with the ownership.
TEST_P(MutexTake, AFreeMutexIsTakenAtTheCallersOwnPriority) {
    OS_EVENT *m = make();
    const TakeCase c = GetParam();
    INT8U err = kUnset;
    INT8U took = 0;
    spawn(c.prio, [&] {
        if (c.by_accept) {
            took = OSMutexAccept(m, &err);
        } else {
            OSMutexPend(m, 0u, &err);
            // OSMutexPend has no result to store, so reaching this line stands for the taking. The
            // owner checks after OSStart() confirm it.
            took = 1;
        }
        park();
    });
    OSStart();
    EXPECT_EQ(took, 1u);
    EXPECT_EQ(err, c.expected_err);
    OS_MUTEX_DATA d{};
    OSMutexQuery(m, &d);
    EXPECT_EQ(d.OSValue, 0u);
    EXPECT_EQ(d.OSOwnerPrio, c.prio);
    // While the mutex is owned, the event's pointer field holds the owner's TCB.
    EXPECT_EQ(m->OSEventPtr, OSTCBPrioTbl[c.prio]);
}

INSTANTIATE_TEST_SUITE_P(Callers, MutexTake,
                         ::testing::Values(TakeCase{false, 20, OS_ERR_NONE},
                                           TakeCase{true, 20, OS_ERR_NONE},
                                           TakeCase{false, 5, OS_ERR_PIP_LOWER},
                                           TakeCase{true, 5, OS_ERR_PIP_LOWER}));

TEST_F(MutexTest, AcceptOfAnOwnedMutexTakesNothing) {
    OS_EVENT *m = make();
    spawn(20, [&] {
        INT8U err = kUnset;
        OSMutexPend(m, 0u, &err);
        park();
    });
    INT8U err = kUnset;
    // Starts at 7 so that the expected 0 must have been written by the call.
    INT8U took = 7;
    spawn(30, [&] {
        took = OSMutexAccept(m, &err);
        park();
    });
    OSStart();
    EXPECT_EQ(took, 0u);
    // Finding the mutex owned is not an error for accept. The result 0 alone tells the caller that
    // it got nothing.
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(m->OSEventPtr, OSTCBPrioTbl[20]);
}

// The repeated pend returns with code 10, the same one a waiter notes when its timeout runs out.
// It adds no nesting level: a single post leaves the mutex without an owner.
TEST_F(MutexTest, TheOwnerPendingAgainReturnsAtOnceAndKeepsTheMutex) {
    OS_EVENT *m = make();
    spawn(20, [&] {
        INT8U err = kUnset;
        OSMutexPend(m, 0u, &err);
        OSMutexPend(m, 0u, &err); // would wait for itself for ever
        note("again:" + e(err));
        const INT8U took = OSMutexAccept(m, &err);
        note("accept:" + std::to_string(took) + ":" + e(err));
        note("post:" + e(OSMutexPost(m)));
        park();
    });
    OSStart();
    EXPECT_EQ(run_log(), "again:10,accept:0:0,post:0");
    EXPECT_EQ(m->OSEventPtr, nullptr);
    EXPECT_EQ(m->OSEventGrp, 0u);
}

// ---- Inheritance ----------------------------------------------------------

// Owner 20 takes the mutex and lets a tick in; task 10, woken by it, pends.
TEST_F(MutexTest, AMoreUrgentWaiterRaisesAReadyOwnerToThePipUntilItPosts) {
    OS_EVENT *m = make();
    waiter(m, 10, 1);
    spawn(20, [&] {
        INT8U err = kUnset;
        OSMutexPend(m, 0u, &err);
        // Task 10 wakes in this tick, preempts, pends and blocks, so the next line already runs at
        // priority 9. The post then hands the mutex to 10, which runs before the owner can note
        // its restored priority.
        OSSimTick();
        note("owner@" + prio_of_self());
        // A raised owner occupies both slots, the PIP's and its own. Its own slot keeps anyone
        // else from taking priority 20 before the owner returns to it.
        EXPECT_EQ(OSTCBPrioTbl[kPip], OSTCBCur);
        EXPECT_EQ(OSTCBPrioTbl[20], OSTCBCur);
        EXPECT_EQ(OSMutexPost(m), OS_ERR_NONE);
        note("owner@" + prio_of_self());
        park();
    });
    OSStart();
    EXPECT_EQ(run_log(), "owner@9,10:0,owner@20");
    // After the post the slot goes back to the reservation marker and not to null, because the
    // mutex still exists.
    EXPECT_EQ(OSTCBPrioTbl[kPip], OS_TCB_RESERVED);
    OS_MUTEX_DATA d{};
    OSMutexQuery(m, &d);
    EXPECT_EQ(d.OSOwnerPrio, 10u);
    EXPECT_FALSE(is_ready(kPip));
}

TEST_F(MutexTest, ALessUrgentWaiterRaisesNobody) {
    OS_EVENT *m = make();
    waiter(m, 25, 1);
    spawn(20, [&] {
        INT8U err = kUnset;
        OSMutexPend(m, 0u, &err);
        // The owner has to sleep here, since task 25 is less urgent and could not otherwise run to
        // pend. Tick 1 lets 25 wait, tick 2 wakes the owner, still at 20.
        OSTimeDly(2);
        note("owner@" + prio_of_self());
        OSMutexPost(m);
        park();
    });
    OSStart();
    tick(2);
    EXPECT_EQ(run_log(), "owner@20,25:0");
    EXPECT_EQ(OSTCBPrioTbl[kPip], OS_TCB_RESERVED);
}

// Task 15 becomes ready in the tick that wakes the raised owner, so it is
// ready and more urgent than the owner's own priority when the owner posts
// with nobody waiting: that post must not schedule, and 15 runs only at the
// owner's next scheduling point.
TEST_F(MutexTest, TheRaiseOutlivesTheTimeoutOfTheWaiterThatCausedIt) {
    // Tick 1 comes from the owner itself: task 10 pends with a timeout of 2 and raises it. Tick 3
    // ends that wait. At tick 5 the owner (1 + 4) and task 15 wake together.
    OS_EVENT *m = make();
    waiter(m, 10, 1, 2u);
    spawn(15, [] {
        OSTimeDly(5);
        note(15);
        park();
    });
    spawn(20, [&] {
        INT8U err = kUnset;
        OSMutexPend(m, 0u, &err);
        OSSimTick();
        OSTimeDly(4);
        note("owner@" + prio_of_self());
        OSMutexPost(m);
        note("owner@" + prio_of_self());
        park();
    });
    OSStart();
    // The lookup by 20 still finds the owner after the raise, since its own slot is kept.
    OS_TCB *owner = OSTCBPrioTbl[20];
    tick(2);
    EXPECT_EQ(run_log(), "10:10");
    EXPECT_EQ(owner->OSTCBPrio, kPip);
    EXPECT_EQ(m->OSEventGrp, 0u);
    tick(2);
    // "owner@20" stands before "15" because the post restored the priority without giving up the
    // CPU. Task 15 gets its turn when the owner parks.
    EXPECT_EQ(run_log(), "10:10,owner@9,owner@20,15");
    EXPECT_EQ(OSTCBPrioTbl[kPip], OS_TCB_RESERVED);
}

// Raising a sleeping owner changes its priority and the table slots but must set no ready bit. A
// bit set here would let the owner run before its delay is over.
TEST_F(MutexTest, ADelayedOwnerIsRaisedInNoListAndWakesAtThePip) {
    OS_EVENT *m = make();
    waiter(m, 10, 1);
    spawn(20, [&] {
        INT8U err = kUnset;
        OSMutexPend(m, 0u, &err);
        OSTimeDly(2);
        note("owner@" + prio_of_self());
        OSMutexPost(m);
        park();
    });
    OSStart();
    tick();
    OS_TCB *owner = OSTCBPrioTbl[20];
    EXPECT_EQ(owner->OSTCBPrio, kPip);
    EXPECT_EQ(OSTCBPrioTbl[kPip], owner);
    EXPECT_FALSE(is_ready(kPip));
    EXPECT_FALSE(is_ready(20));
    tick();
    EXPECT_EQ(run_log(), "owner@9,10:0");
}

// The owner waits on a semaphore when it is raised: its bit there moves to
// the PIP, so the semaphore now serves it before task 15.
TEST_F(MutexTest, AnOwnerWaitingOnASemaphoreMovesInThatWaitList) {
    OS_EVENT *m = make();
    OS_EVENT *sem = OSSemCreate(0u);
    waiter(m, 10, 1);
    // Both wait on the semaphore, and 20 owns the mutex by then. At their own priorities a post
    // would serve 15 first.
    for (INT8U prio : {15, 20}) {
        spawn(prio, [=] {
            INT8U err = kUnset;
            if (prio == 20) {
                OSMutexPend(m, 0u, &err);
            }
            OSSemPend(sem, 0u, &err);
            note(std::to_string(prio) + " got sem at " + prio_of_self());
            if (prio == 20) {
                OSMutexPost(m);
            }
            park();
        });
    }
    OSStart();
    ASSERT_TRUE(waits_on(sem, 20));
    // Task 10 wakes, pends on the mutex and raises the owner, whose bit in the semaphore's list
    // must move from 20 to 9 while 15's stays put.
    tick();
    EXPECT_TRUE(waits_on(sem, kPip));
    EXPECT_FALSE(waits_on(sem, 20));
    EXPECT_TRUE(waits_on(sem, 15));
    OSSemPost(sem);
    EXPECT_EQ(run_log(), "20 got sem at 9,10:0");
}

// The owner's wait on a semaphore has timed out in the same interrupt that
// readies task 10, so the owner is ready yet still listed on the semaphore
// when 10 raises it. Its listing must move with it, or the semaphore keeps a
// bit for a priority that no longer waits.
TEST_F(MutexTest, ATimedOutOwnerStillListedElsewhereLeavesNoStaleBit) {
    OS_EVENT *m = make();
    OS_EVENT *sem = OSSemCreate(0u);
    OS_EVENT *go = OSSemCreate(0u);
    spawn(10, [&] {
        INT8U err = kUnset;
        // Task 10 waits on a semaphore instead of a delay, so that it can be readied by hand in
        // the same interrupt as the owner's timeout.
        OSSemPend(go, 0u, &err);
        OSMutexPend(m, 0u, &err);
        note("10:" + e(err));
        park();
    });
    spawn(20, [&] {
        INT8U err = kUnset;
        OSMutexPend(m, 0u, &err);
        OSSemPend(sem, 1u, &err);
        note("owner sem:" + e(err) + " at " + prio_of_self());
        OSMutexPost(m);
        park();
    });
    OSStart();
    // Both tasks are ready after this interrupt and 10 runs first, so the raise happens before the
    // owner has returned from its pend on sem.
    sync_test::tick_then([&] { OSSemPost(go); });
    // The owner notes the timeout code 10 at priority 9: the raise must not turn its expired wait
    // into a success.
    EXPECT_EQ(run_log(), "owner sem:10 at 9,10:0");
    EXPECT_EQ(sem->OSEventGrp, 0u);
    for (INT8U row : sem->OSEventTbl) {
        EXPECT_EQ(row, 0u);
    }
}

// Waiter 5 outranks the PIP of 9. The mutex is handed over all the same, and the warning goes to
// the task that posts, while the new owner's pend returns 0.
TEST_F(MutexTest, HandOverToAWaiterAtOrAboveThePipReportsPipLower) {
    OS_EVENT *m = make();
    waiter(m, 5, 1);
    INT8U post = kUnset;
    spawn(20, [&] {
        INT8U err = kUnset;
        OSMutexPend(m, 0u, &err);
        OSSimTick();
        // Task 5 runs before this call returns, so post is written after "5:0" has been noted.
        post = OSMutexPost(m);
        park();
    });
    OSStart();
    EXPECT_EQ(run_log(), "5:0");
    EXPECT_EQ(post, OS_ERR_PIP_LOWER);
    EXPECT_EQ(m->OSEventPtr, OSTCBPrioTbl[5]);
    // The low byte of the count field carries the owner's priority, which must agree with the TCB
    // pointer checked above.
    EXPECT_EQ(m->OSEventCnt & 0xFFu, 5u);
}

// ---- Delete with a raised owner -------------------------------------------

// Waiters 5 and 6 both outrank the PIP, so both are waiting before the
// raised owner runs again.
TEST_F(MutexTest, DeleteAlwaysRestoresARaisedReadyOwnerAndEndsEveryWait) {
    OS_EVENT *m = make();
    waiter(m, 5, 1);
    waiter(m, 6, 1);
    spawn(20, [&] {
        INT8U err = kUnset;
        OSMutexPend(m, 0u, &err);
        OSSimTick();
        note("owner@" + prio_of_self());
        EXPECT_EQ(OSMutexDel(m, OS_DEL_ALWAYS, &err), nullptr);
        note("del:" + e(err) + " owner@" + prio_of_self());
        park();
    });
    OSStart();
    EXPECT_EQ(run_log(), "owner@9,5:0,6:0,del:0 owner@20");
    // Deletion empties the PIP slot, whereas a post puts the reservation marker back.
    EXPECT_EQ(OSTCBPrioTbl[kPip], nullptr);
    EXPECT_EQ(m->OSEventType, OS_EVENT_TYPE_UNUSED);
}

TEST_F(MutexTest, DeleteAlwaysRestoresADelayedRaisedOwnerInNoList) {
    OS_EVENT *m = make();
    waiter(m, 10, 1);
    spawn(20, [&] {
        INT8U err = kUnset;
        OSMutexPend(m, 0u, &err);
        OSTimeDly(3);
        note("owner@" + prio_of_self() + " post:" + e(OSMutexPost(m)));
        park();
    });
    OSStart();
    tick();
    OS_TCB *owner = OSTCBPrioTbl[20];
    ASSERT_EQ(owner->OSTCBPrio, kPip);
    INT8U err = kUnset;
    // Called from the test body while the owner sleeps. Task 10 is readied and runs at once, but
    // the owner changes only its priority and slots and must appear in no ready list.
    EXPECT_EQ(OSMutexDel(m, OS_DEL_ALWAYS, &err), nullptr);
    EXPECT_EQ(run_log(), "10:0");
    EXPECT_EQ(owner->OSTCBPrio, 20u);
    EXPECT_EQ(OSTCBPrioTbl[kPip], nullptr);
    EXPECT_FALSE(is_ready(20));
    EXPECT_FALSE(is_ready(kPip));
    EXPECT_EQ(spawn(kPip, [] { park(); }), OS_ERR_NONE) << "the PIP is free for a task";
    // One tick has passed, so two more complete the owner's delay of 3. It wakes at 20 although it
    // fell asleep before being raised and restored.
    tick(2);
    EXPECT_EQ(run_log(), "10:0,owner@20 post:1") << "the owner's post finds a freed block";
}

TEST_F(MutexTest, DeleteAlwaysMovesARaisedOwnerBackInAnotherWaitList) {
    OS_EVENT *m = make();
    OS_EVENT *sem = OSSemCreate(0u);
    waiter(m, 10, 1);
    spawn(20, [&] {
        INT8U err = kUnset;
        OSMutexPend(m, 0u, &err);
        OSSemPend(sem, 0u, &err);
        note("owner@" + prio_of_self());
        park();
    });
    OSStart();
    tick();
    ASSERT_TRUE(waits_on(sem, kPip));
    INT8U err = kUnset;
    // The owner's bit in the semaphore's list has to go back from 9 to 20 together with its
    // priority. If it stayed at 9, the post below would pick a priority whose table slot has just
    // been emptied.
    OSMutexDel(m, OS_DEL_ALWAYS, &err);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_TRUE(waits_on(sem, 20));
    EXPECT_FALSE(waits_on(sem, kPip));
    OSSemPost(sem);
    EXPECT_EQ(run_log(), "10:0,owner@20");
}

TEST_F(MutexTest, DeleteNoPendRestoresAnOwnerLeftRaisedByATimedOutWaiter) {
    OS_EVENT *m = make();
    // Task 10 pends in tick 1 with a timeout of 1 and gives up in tick 2. The owner is then still
    // raised with nobody waiting, which is the state the deletion has to undo.
    waiter(m, 10, 1, 1u);
    spawn(20, [&] {
        INT8U err = kUnset;
        OSMutexPend(m, 0u, &err);
        OSSimTick();
        OSTimeDly(5);
        note("owner@" + prio_of_self());
        park();
    });
    OSStart();
    tick();
    ASSERT_EQ(run_log(), "10:10");
    OS_TCB *owner = OSTCBPrioTbl[20];
    ASSERT_EQ(owner->OSTCBPrio, kPip);
    INT8U err = kUnset;
    // With the wait list empty the option does not refuse, yet the owner's priority still has to
    // be restored before the PIP slot is released.
    EXPECT_EQ(OSMutexDel(m, OS_DEL_NO_PEND, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(owner->OSTCBPrio, 20u);
    EXPECT_EQ(OSTCBPrioTbl[kPip], nullptr);
    tick(5);
    EXPECT_EQ(run_log(), "10:10,owner@20");
}

TEST_F(MutexTest, DeleteNoPendIsRefusedWhileTasksWait) {
    OS_EVENT *m = make();
    waiter(m, 10, 1);
    spawn(20, [&] {
        INT8U err = kUnset;
        OSMutexPend(m, 0u, &err);
        OSTimeDly(10);
        park();
    });
    OSStart();
    tick();
    INT8U err = kUnset;
    // A refusal hands the event pointer back, where a successful deletion returns null, so the
    // result tells the caller whether the mutex still exists.
    EXPECT_EQ(changes_of([&] { EXPECT_EQ(OSMutexDel(m, OS_DEL_NO_PEND, &err), m); }), "");
    EXPECT_EQ(err, OS_ERR_TASK_WAITING);
}

// ---- Which calls schedule --------------------------------------------------

using MutexSched = sync_test::SchedCase<OS_EVENT *>;
// A row names a call, the function that prepares its mutex, the call itself and whether it should
// schedule.
class MutexSchedules : public MutexTest, public ::testing::WithParamInterface<MutexSched> {};

TEST_P(MutexSchedules, OnlyCallsThatReadyATaskSchedule) { sync_test::expect_sched(GetParam()); }

// A plain function and not a fixture method, so that the table below can hold its address.
// owned_mutex() and owned_mutex_with_waiter() build on it.
OS_EVENT *free_mutex() {
    INT8U err = kUnset;
    OS_EVENT *m = OSMutexCreate(kPip, &err);
    EXPECT_EQ(err, OS_ERR_NONE);
    return m;
}
// Taken by the probe's task (30); with a waiter of priority 20, which raises
// the owner to the PIP.
OS_EVENT *owned_mutex() {
    OS_EVENT *m = free_mutex();
    INT8U err = kUnset;
    // Accept makes the calling task the owner, so this has to run in the task that later posts or
    // deletes.
    EXPECT_EQ(OSMutexAccept(m, &err), 1u);
    return m;
}
OS_EVENT *owned_mutex_with_waiter() {
    OS_EVENT *m = owned_mutex();
    // Being more urgent than 30, the new task runs straight away and is already waiting when the
    // mutex is returned. The pointer is captured by value because the task outlives this function.
    spawn(20, [m] {
        INT8U err = kUnset;
        OSMutexPend(m, 0u, &err);
        park();
    });
    return m;
}

// Posting and deleting appear twice, without and with a waiter, and the expected flag differs just
// there: readying a task is what calls for scheduling, not the change of owner or the deletion.
INSTANTIATE_TEST_SUITE_P(
    Calls, MutexSchedules,
    ::testing::Values(
        MutexSched{"pend_free", free_mutex, [](OS_EVENT *m) { INT8U e = kUnset; OSMutexPend(m, 0u, &e); }, false},
        MutexSched{"accept_free", free_mutex, [](OS_EVENT *m) { INT8U e = kUnset; OSMutexAccept(m, &e); }, false},
        MutexSched{"post_nobody_waits", owned_mutex, [](OS_EVENT *m) { OSMutexPost(m); }, false},
        MutexSched{"post_to_a_waiter", owned_mutex_with_waiter, [](OS_EVENT *m) { OSMutexPost(m); }, true},
        MutexSched{"del_always_nobody_waits", owned_mutex, [](OS_EVENT *m) { INT8U e = kUnset; OSMutexDel(m, OS_DEL_ALWAYS, &e); }, false},
        MutexSched{"del_always_a_waiter", owned_mutex_with_waiter, [](OS_EVENT *m) { INT8U e = kUnset; OSMutexDel(m, OS_DEL_ALWAYS, &e); }, true}),
    sync_test::ByWhat());

// ---- Refused calls --------------------------------------------------------

TEST_F(MutexTest, RefusedCallsReportTheFirstFailingCheckAndChangeNothing) {
    OS_EVENT *m = make();
    // A valid event of another kind, so that a call given it fails on the type and not on a null
    // pointer.
    OS_EVENT *sem = OSSemCreate(1u);
    struct Case {
        const char *what;
        std::function<INT8U()> call;
        // The context to make the call in, at interrupt level or with the scheduler locked,
        // followed by the expected result.
        INT8U isr, lock, expected;
    };
    // Several rows break more than one rule, and the expected code names the check that comes
    // first. Pend tests null, kind, interrupt level and lock in that order. Post and query test
    // the interrupt level before the pointer, while create looks at the priority first. Calls
    // without an error pointer return a converted result instead, or kUnset where there is nothing
    // to read.
    const std::vector<Case> cases = {
        {"create null err", [&] { return static_cast<INT8U>(OSMutexCreate(3, nullptr) == nullptr); }, 0, 0, 1},
        {"create prio 63 at isr", [&] { INT8U e = kUnset; OSMutexCreate(63, &e); return e; }, 1, 0, OS_ERR_PRIO_INVALID},
        {"create at isr", [&] { INT8U e = kUnset; OSMutexCreate(3, &e); return e; }, 1, 0, OS_ERR_CREATE_ISR},
        {"create on a taken pip", [&] { INT8U e = kUnset; OSMutexCreate(kPip, &e); return e; }, 0, 0, OS_ERR_PRIO_EXIST},
        {"create on the idle prio", [&] { INT8U e = kUnset; OSMutexCreate(62, &e); return e; }, 0, 0, OS_ERR_PRIO_EXIST},
        {"accept null err", [&] { return OSMutexAccept(m, nullptr); }, 0, 0, 0},
        {"pend null err, mutex free", [&] { OSMutexPend(m, 0, nullptr); return kUnset; }, 0, 0, kUnset},
        {"pend null at isr", [&] { INT8U e = kUnset; OSMutexPend(nullptr, 0, &e); return e; }, 1, 1, OS_ERR_PEVENT_NULL},
        {"query null", [&] { OS_MUTEX_DATA d{}; return OSMutexQuery(nullptr, &d); }, 0, 0, OS_ERR_PEVENT_NULL},
        {"del null err", [&] { return static_cast<INT8U>(OSMutexDel(m, OS_DEL_NO_PEND, nullptr) == m); }, 0, 0, 1},
        {"del null at isr", [&] { INT8U e = kUnset; OSMutexDel(nullptr, 1, &e); return e; }, 1, 0, OS_ERR_PEVENT_NULL},
        {"accept null at isr", [&] { INT8U e = kUnset; OSMutexAccept(nullptr, &e); return e; }, 1, 0, OS_ERR_PEVENT_NULL},
        {"accept wrong kind at isr", [&] { INT8U e = kUnset; OSMutexAccept(sem, &e); return e; }, 1, 0, OS_ERR_EVENT_TYPE},
        {"accept at isr", [&] { INT8U e = kUnset; OSMutexAccept(m, &e); return e; }, 1, 0, OS_ERR_PEND_ISR},
        {"pend wrong kind", [&] { INT8U e = kUnset; OSMutexPend(sem, 0, &e); return e; }, 1, 1, OS_ERR_EVENT_TYPE},
        {"pend at isr", [&] { INT8U e = kUnset; OSMutexPend(m, 0, &e); return e; }, 1, 1, OS_ERR_PEND_ISR},
        {"pend locked", [&] { INT8U e = kUnset; OSMutexPend(m, 0, &e); return e; }, 0, 1, OS_ERR_PEND_LOCKED},
        {"post null at isr", [&] { return OSMutexPost(nullptr); }, 1, 0, OS_ERR_POST_ISR},
        {"post null", [&] { return OSMutexPost(nullptr); }, 0, 0, OS_ERR_PEVENT_NULL},
        {"post wrong kind", [&] { return OSMutexPost(sem); }, 0, 0, OS_ERR_EVENT_TYPE},
        {"post by a non-owner", [&] { return OSMutexPost(m); }, 0, 0, OS_ERR_NOT_MUTEX_OWNER},
        {"query null at isr", [&] { return OSMutexQuery(nullptr, nullptr); }, 1, 0, OS_ERR_QUERY_ISR},
        {"query null record, wrong kind", [&] { return OSMutexQuery(sem, nullptr); }, 0, 0, OS_ERR_PDATA_NULL},
        {"query wrong kind", [&] { OS_MUTEX_DATA d{}; return OSMutexQuery(sem, &d); }, 0, 0, OS_ERR_EVENT_TYPE},
        {"del wrong kind at isr", [&] { INT8U e = kUnset; OSMutexDel(sem, 1, &e); return e; }, 1, 0, OS_ERR_EVENT_TYPE},
        {"del at isr", [&] { INT8U e = kUnset; OSMutexDel(m, 1, &e); return e; }, 1, 0, OS_ERR_DEL_ISR},
        {"del option 2", [&] { INT8U e = kUnset; OSMutexDel(m, 2, &e); return e; }, 0, 0, OS_ERR_INVALID_OPT},
    };
    OSStart(); // the non-owner post comes from the idle task's context
    // The cases share m and sem without rebuilding them, which works as long as each refusal
    // leaves both untouched. A call that was accepted by mistake would also upset the rows after
    // it.
    for (const auto &c : cases) {
        INT8U got = kUnset;
        EXPECT_EQ(changes_of([&] { got = c.call(); }, c.isr, c.lock), "") << c.what;
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

} // namespace
