// Counting semaphores, and the event-block pool and wait-list protocol they
// share with the other event services.
#include <array>
#include <ostream>
#include <vector>

#include "sync_util.h"

using namespace orvalk_test;
using sync_test::at_isr;
using sync_test::changes_of;
using sync_test::kUnset;

namespace {

// Exercises counting semaphores and, through them, the block pool and wait lists that they share
// with mailboxes, queues and mutexes. A typical test creates a semaphore, spawns tasks that pend
// on it and starts the kernel, then posts, aborts, deletes or ticks from the test body and
// compares the run log and the event block's fields with expected values. The pool tests read
// OSEventTbl and OSEventFreeList directly, so they count on a fresh kernel with all blocks free.
// Derived suites run one test body over several object kinds, wait orders, abort options or
// scheduling cases.
class SemTest : public KernelTest {};

// ---- The event pool ---------------------------------------------------------

TEST_F(SemTest, PoolHandsOutBlocksInArrayOrderAndReusesTheLastFreed) {
    for (unsigned i = 0; i < OS_MAX_EVENTS; ++i) {
        ASSERT_EQ(OSSemCreate(0u), &OSEventTbl[i]) << "block " << i;
    }
    EXPECT_EQ(OSSemCreate(0u), nullptr);
    EXPECT_EQ(OSEventFreeList, nullptr);

    INT8U err = kUnset;
    // Block 57 is freed while the pool is empty, so it becomes the only free block and the next
    // create must return it. The new count of 3 shows that it was set up afresh.
    EXPECT_EQ(OSSemDel(&OSEventTbl[57], OS_DEL_NO_PEND, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(OSEventTbl[57].OSEventType, OS_EVENT_TYPE_UNUSED);
    EXPECT_EQ(OSSemCreate(3u), &OSEventTbl[57]);
    EXPECT_EQ(OSEventTbl[57].OSEventCnt, 3u);
}

TEST_F(SemTest, CreateAtInterruptLevelTakesNothing) {
    // Starts non-null so that the null checked below can only have come from the refused create.
    OS_EVENT *got = &OSEventTbl[0];
    OSStart();
    at_isr([&] { got = OSSemCreate(1u); });
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(sync_test::free_events(), OS_MAX_EVENTS);
}

TEST_F(SemTest, UseAfterDeleteIsRefused) {
    OS_EVENT *sem = OSSemCreate(1u);
    INT8U err = kUnset;
    // Deleting marks the block as unused, and that is what the later calls trip over in their kind
    // check. This holds while the block stays in the pool; once a new semaphore reuses it, the old
    // pointer refers to that one.
    OSSemDel(sem, OS_DEL_ALWAYS, &err);
    ASSERT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(OSSemPost(sem), OS_ERR_EVENT_TYPE);
    // OSSemAccept has no error output, so a refusal looks the same as an empty semaphore: 0.
    EXPECT_EQ(OSSemAccept(sem), 0u);
    OSSemPend(sem, 0u, &err);
    EXPECT_EQ(err, OS_ERR_EVENT_TYPE);
}

// ---- Releasing a block, whatever its kind ----------------------------------

struct ReleaseCase {
    const char *what;
    std::function<OS_EVENT *()> create; // an object whose block holds a count or pointer
    // The four delete functions share this signature, so they go into the table directly, without
    // wrappers.
    std::function<OS_EVENT *(OS_EVENT *, INT8U, INT8U *)> del;
};
inline std::ostream &operator<<(std::ostream &os, const ReleaseCase &c) { return os << c.what; }

class EventRelease : public SemTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(EventRelease, DeleteResetsTheBlockAndPushesItAtTheHeadOfThePool) {
    const ReleaseCase &c = GetParam();
    OS_EVENT *ev = c.create();
    ASSERT_NE(ev, nullptr);
    // Read after the create, this is the block that the deleted one must link to when it goes back
    // on the pool.
    OS_EVENT *next_free = OSEventFreeList;
    Text name("named");
    INT8U err = kUnset;
    // Gives the block a name other than the default, so that the reset to "?" is visible.
    OSEventNameSet(ev, name.data(), &err);
    ASSERT_EQ(err, OS_ERR_NONE);

    EXPECT_EQ(c.del(ev, OS_DEL_NO_PEND, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(ev->OSEventType, OS_EVENT_TYPE_UNUSED);
    EXPECT_EQ(ev->OSEventCnt, 0u);
    // OSEventPtr has two roles: it belongs to the object while the block is in use, and links to
    // the next free block while it is in the pool. A mailbox message or queue record left there
    // would break the chain.
    EXPECT_EQ(ev->OSEventPtr, next_free);
    EXPECT_EQ(OSEventFreeList, ev);
    EXPECT_EQ(str(ev->OSEventName), "?");

    // Creation names the block afresh, whatever a free block holds.
    ev->OSEventName[0] = 'x';
    // The freed block is at the head of the pool, so creating the same kind of object again must
    // return it and move the head on to next_free.
    EXPECT_EQ(c.create(), ev);
    EXPECT_EQ(str(ev->OSEventName), "?");
    EXPECT_EQ(OSEventFreeList, next_free);
}

void *g_release_slots[4];
int g_release_msg;

// The objects are created with something in the block to clear: a count of 7, a mailbox message, a
// queue record with one message held, or a mutex's count field. A delete that skipped the reset
// would then fail the count or pointer check.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EventRelease,
    ::testing::Values(
        ReleaseCase{"semaphore", [] { return OSSemCreate(7u); }, OSSemDel},
        ReleaseCase{"mailbox", [] { return OSMboxCreate(&g_release_msg); }, OSMboxDel},
        ReleaseCase{"queue",
                    [] {
                        OS_EVENT *q = OSQCreate(g_release_slots, 4u);
                        EXPECT_EQ(OSQPost(q, &g_release_msg), OS_ERR_NONE);
                        return q;
                    },
                    OSQDel},
        ReleaseCase{"mutex",
                    [] {
                        INT8U err = kUnset;
                        return OSMutexCreate(9u, &err);
                    },
                    OSMutexDel}),
    sync_test::ByWhat());

// ---- Refused calls: every code, in check order, nothing changed --------------

struct Refusal {
    const char *what;
    // The semaphore and mailbox come in as arguments because most rows are lambdas without
    // captures. Where a call has nowhere to report a code, the row returns kUnset, and the test
    // then rests on the state being unchanged.
    std::function<INT8U(OS_EVENT *sem, OS_EVENT *mbox)> call; // returns the code seen
    INT8U int_nesting;
    INT8U lock_nesting;
    INT8U expected;
};

TEST_F(SemTest, RefusedCallsReportTheFirstFailingCheckAndChangeNothing) {
    // A count of 1 gives a call that slips past its checks a unit to take, so the mistake would
    // show. The mailbox serves as an event of the wrong kind.
    OS_EVENT *sem = OSSemCreate(1u);
    OS_EVENT *mbox = OSMboxCreate(nullptr);
    // A mutex's count field is never 0, so an accept that ignored the kind
    // would return non-zero and change the block.
    INT8U merr = kUnset;
    OS_EVENT *mutex = OSMutexCreate(9u, &merr);
    ASSERT_EQ(merr, OS_ERR_NONE);
    OS_SEM_DATA data{};
    // Rows that break two rules at once fix the order of the checks. A null event or a wrong kind
    // is reported before the interrupt level, and with both nesting values at 1 the interrupt
    // check wins over the lock check. Pends are refused there even though the count of 1 would let
    // them finish without waiting. The "del option 2" row folds two checks into one: it returns
    // the code only if the semaphore pointer also came back.
    const std::vector<Refusal> cases = {
        {"pend null event at isr", [](OS_EVENT *, OS_EVENT *) { INT8U e = kUnset; OSSemPend(nullptr, 0, &e); return e; }, 1, 0, OS_ERR_PEVENT_NULL},
        {"pend wrong kind at isr", [](OS_EVENT *, OS_EVENT *m) { INT8U e = kUnset; OSSemPend(m, 0, &e); return e; }, 1, 0, OS_ERR_EVENT_TYPE},
        {"pend at isr, count 1", [](OS_EVENT *s, OS_EVENT *) { INT8U e = kUnset; OSSemPend(s, 0, &e); return e; }, 1, 1, OS_ERR_PEND_ISR},
        {"pend locked, count 1", [](OS_EVENT *s, OS_EVENT *) { INT8U e = kUnset; OSSemPend(s, 0, &e); return e; }, 0, 1, OS_ERR_PEND_LOCKED},
        {"pend null err", [](OS_EVENT *, OS_EVENT *) { OSSemPend(nullptr, 0, nullptr); return kUnset; }, 0, 0, kUnset},
        {"post null", [](OS_EVENT *, OS_EVENT *) { return OSSemPost(nullptr); }, 0, 0, OS_ERR_PEVENT_NULL},
        {"post wrong kind", [](OS_EVENT *, OS_EVENT *m) { return OSSemPost(m); }, 0, 0, OS_ERR_EVENT_TYPE},
        {"accept wrong kind", [](OS_EVENT *, OS_EVENT *m) { return static_cast<INT8U>(OSSemAccept(m)); }, 0, 0, 0},
        {"accept a mutex", [&](OS_EVENT *, OS_EVENT *) { return static_cast<INT8U>(OSSemAccept(mutex)); }, 0, 0, 0},
        {"create at isr", [](OS_EVENT *, OS_EVENT *) { return static_cast<INT8U>(OSSemCreate(1) == nullptr); }, 1, 0, 1},
        {"del null err, no waiter", [](OS_EVENT *s, OS_EVENT *) { return static_cast<INT8U>(OSSemDel(s, OS_DEL_NO_PEND, nullptr) == s); }, 0, 0, 1},
        {"abort null err", [](OS_EVENT *s, OS_EVENT *) { return OSSemPendAbort(s, 1, nullptr); }, 0, 0, 0},
        {"abort null", [](OS_EVENT *, OS_EVENT *) { INT8U e = kUnset; OSSemPendAbort(nullptr, 1, &e); return e; }, 0, 0, OS_ERR_PEVENT_NULL},
        {"abort wrong kind", [](OS_EVENT *, OS_EVENT *m) { INT8U e = kUnset; OSSemPendAbort(m, 1, &e); return e; }, 0, 0, OS_ERR_EVENT_TYPE},
        {"set null", [](OS_EVENT *, OS_EVENT *) { INT8U e = kUnset; OSSemSet(nullptr, 5, &e); return e; }, 0, 0, OS_ERR_PEVENT_NULL},
        {"set wrong kind", [](OS_EVENT *, OS_EVENT *m) { INT8U e = kUnset; OSSemSet(m, 5, &e); return e; }, 0, 0, OS_ERR_EVENT_TYPE},
        {"set null err", [](OS_EVENT *s, OS_EVENT *) { OSSemSet(s, 5, nullptr); return kUnset; }, 0, 0, kUnset},
        {"query null event, null record", [](OS_EVENT *, OS_EVENT *) { return OSSemQuery(nullptr, nullptr); }, 0, 0, OS_ERR_PEVENT_NULL},
        {"query wrong kind, null record", [](OS_EVENT *, OS_EVENT *m) { return OSSemQuery(m, nullptr); }, 0, 0, OS_ERR_PDATA_NULL},
        {"del null err", [](OS_EVENT *s, OS_EVENT *) { return static_cast<INT8U>(OSSemDel(s, OS_DEL_ALWAYS, nullptr) == s); }, 0, 0, 1},
        {"del null at isr", [](OS_EVENT *, OS_EVENT *) { INT8U e = kUnset; OSSemDel(nullptr, OS_DEL_ALWAYS, &e); return e; }, 1, 0, OS_ERR_PEVENT_NULL},
        {"del wrong kind at isr", [](OS_EVENT *, OS_EVENT *m) { INT8U e = kUnset; OSSemDel(m, OS_DEL_ALWAYS, &e); return e; }, 1, 0, OS_ERR_EVENT_TYPE},
        {"del at isr", [](OS_EVENT *s, OS_EVENT *) { INT8U e = kUnset; OSSemDel(s, OS_DEL_ALWAYS, &e); return e; }, 1, 0, OS_ERR_DEL_ISR},
        {"del option 2", [](OS_EVENT *s, OS_EVENT *) { INT8U e = kUnset; return OSSemDel(s, 2, &e) == s ? e : kUnset; }, 0, 0, OS_ERR_INVALID_OPT},
    };
    for (const auto &c : cases) {
        INT8U got = kUnset;
        EXPECT_EQ(changes_of([&] { got = c.call(sem, mbox); }, c.int_nesting, c.lock_nesting), "")
            << c.what;
        EXPECT_EQ(got, c.expected) << c.what;
    }
    EXPECT_EQ(OSSemQuery(sem, &data), OS_ERR_NONE);
    EXPECT_EQ(data.OSCnt, 1u);
}

// ---- Counting -------------------------------------------------------------

TEST_F(SemTest, AcceptReturnsTheCountBeforeTakingAUnit) {
    OS_EVENT *sem = OSSemCreate(3u);
    // The result is the count before the take, so 3 is returned and 2 are left. Zero means that
    // nothing was taken, which lets callers use the result as a success test.
    EXPECT_EQ(OSSemAccept(sem), 3u);
    EXPECT_EQ(sem->OSEventCnt, 2u);
    OS_EVENT *empty = OSSemCreate(0u);
    EXPECT_EQ(OSSemAccept(empty), 0u);
    EXPECT_EQ(empty->OSEventCnt, 0u);
}

TEST_F(SemTest, CountStopsAt65535) {
    OS_EVENT *sem = OSSemCreate(0u);
    for (unsigned i = 0; i < 65535u; ++i) {
        ASSERT_EQ(OSSemPost(sem), OS_ERR_NONE) << i;
    }
    // The counter is at its 16-bit limit. One more post must be refused, since adding 1 would wrap
    // the count to 0 and lose all the units.
    EXPECT_EQ(OSSemPost(sem), OS_ERR_SEM_OVF);
    EXPECT_EQ(sem->OSEventCnt, 65535u);
}

TEST_F(SemTest, PendsTakeUnitsUntilNoneIsLeftThenWait) {
    OS_EVENT *sem = OSSemCreate(2u);
    spawn(10, [&] {
        for (int i = 0; i < 3; ++i) {
            INT8U err = kUnset;
            OSSemPend(sem, 0u, &err);
            note("got" + std::to_string(err));
        }
        park();
    });
    OSStart();
    EXPECT_EQ(run_log(), "got0,got0");
    EXPECT_TRUE(sync_test::waits_on(sem, 10));
    // The third pend is already waiting, so this unit goes straight to task 10. The count stays at
    // 0; otherwise the same unit could be taken a second time.
    EXPECT_EQ(OSSemPost(sem), OS_ERR_NONE);
    EXPECT_EQ(run_log(), "got0,got0,got0");
    EXPECT_EQ(sem->OSEventCnt, 0u) << "the post handed its unit to the waiter";
}

TEST_F(SemTest, SetIsRefusedWhileTasksWaitAndNeverReleasesThem) {
    OS_EVENT *sem = OSSemCreate(0u);
    spawn(10, [&] {
        INT8U err = kUnset;
        OSSemPend(sem, 0u, &err);
        note("woke");
        park();
    });
    OSStart();
    INT8U err = kUnset;
    // With task 10 waiting, a new count is refused outright. The count stays 0 and the task stays
    // listed, so units and waiters never exist side by side.
    OSSemSet(sem, 5u, &err);
    EXPECT_EQ(err, OS_ERR_TASK_WAITING);
    EXPECT_EQ(sem->OSEventCnt, 0u);
    EXPECT_TRUE(sync_test::waits_on(sem, 10));
    EXPECT_EQ(run_log(), "");

    OS_EVENT *three = OSSemCreate(3u);
    OSSemSet(three, 0u, &err);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(three->OSEventCnt, 0u);
}

// ---- Waking waiters -----------------------------------------------------------

// Tasks 5, 12 and 20 begin waiting in the order given by their delays; the
// posts must ready them by priority whatever that order was.
class SemWakeOrder : public SemTest, public ::testing::WithParamInterface<std::array<INT16U, 3>> {};

TEST_P(SemWakeOrder, PostsReadyTheHighestPriorityWaiterFirst) {
    OS_EVENT *sem = OSSemCreate(0u);
    const std::array<INT8U, 3> prios = {5, 12, 20};
    for (size_t i = 0; i < prios.size(); ++i) {
        const INT8U prio = prios[i];
        const INT16U delay = GetParam()[i];
        spawn(prio, [=] {
            if (delay > 0u) {
                OSTimeDly(delay);
            }
            INT8U err = kUnset;
            OSSemPend(sem, 0u, &err);
            note(prio);
            park();
        });
    }
    OSStart();
    // The longest delay is two ticks, so after three ticks all the tasks have reached their pend.
    tick(3);
    // Each group bit stands for eight priorities: 5 / 8 is 0, 12 / 8 is 1 and 20 / 8 is 2. Bits 0,
    // 1 and 2 together give 0x07.
    ASSERT_EQ(sem->OSEventGrp, 0x07u) << "all three wait";
    for (int i = 0; i < 3; ++i) {
        OSSemPost(sem);
    }
    EXPECT_EQ(run_log(), "5,12,20");
}

// The delays belong to tasks 5, 12 and 20 in that order, so the tasks begin waiting as 5, 12, 20
// in the first case, 20, 12, 5 in the second and 20, 5, 12 in the third.
INSTANTIATE_TEST_SUITE_P(WaitOrders, SemWakeOrder,
                         ::testing::Values(std::array<INT16U, 3>{0, 1, 2},
                                           std::array<INT16U, 3>{2, 1, 0},
                                           std::array<INT16U, 3>{1, 2, 0}));

TEST_F(SemTest, PendTimesOutAfterItsTicksAndLeavesTheWaitList) {
    OS_EVENT *sem = OSSemCreate(0u);
    INT8U err = kUnset;
    spawn(10, [&] {
        OSSemPend(sem, 10u, &err);
        note("back");
        park();
    });
    OSStart();
    tick(9);
    EXPECT_EQ(run_log(), "");
    tick();
    EXPECT_EQ(run_log(), "back");
    EXPECT_EQ(err, OS_ERR_TIMEOUT);
    EXPECT_EQ(sem->OSEventGrp, 0u);
    // The task must drop its link to the semaphore as well as its wait bit, or the kernel would
    // still treat it as a waiter there.
    EXPECT_EQ(OSTCBPrioTbl[10]->OSTCBEventPtr, nullptr);
    EXPECT_EQ(OSTCBPrioTbl[10]->OSTCBStat, OS_STAT_SUSPEND) << "parked, no pend bit left";
}

TEST_F(SemTest, PostBetweenTimeoutAndRunTurnsTheWaitIntoSuccess) {
    OS_EVENT *sem = OSSemCreate(0u);
    INT8U err = kUnset;
    spawn(10, [&] {
        OSSemPend(sem, 1u, &err);
        note("back");
        park();
    });
    OSStart();
    INT8U post = kUnset;
    // A timeout makes the task ready, but the task leaves the wait list only when it runs again
    // inside OSSemPend. A post in that gap still finds it listed and gives it the unit, so the
    // pend returns OS_ERR_NONE instead of OS_ERR_TIMEOUT and the count stays 0.
    sync_test::tick_then([&] {
        // The tick has timed the wait out, but the task is still listed.
        EXPECT_TRUE(sync_test::waits_on(sem, 10));
        post = OSSemPost(sem);
    });
    EXPECT_EQ(post, OS_ERR_NONE);
    EXPECT_EQ(run_log(), "back");
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(sem->OSEventCnt, 0u);
    EXPECT_EQ(sem->OSEventGrp, 0u);
}

TEST_F(SemTest, SuspendedWaiterIsServedButRunsOnlyWhenResumed) {
    OS_EVENT *sem = OSSemCreate(0u);
    INT8U err = kUnset;
    spawn(10, [&] {
        OSSemPend(sem, 0u, &err);
        note("back");
        park();
    });
    OSStart();
    ASSERT_EQ(OSTaskSuspend(10), OS_ERR_NONE);
    // The task is held by two conditions, the wait and the suspension, and needs both lifted to
    // run. The post ends the wait and uses up the unit, so the resume alone is enough to let it
    // return from the pend with success.
    EXPECT_EQ(OSSemPost(sem), OS_ERR_NONE);
    EXPECT_EQ(sem->OSEventGrp, 0u);
    EXPECT_EQ(sem->OSEventCnt, 0u);
    EXPECT_EQ(run_log(), "");
    EXPECT_EQ(OSTaskResume(10), OS_ERR_NONE);
    EXPECT_EQ(run_log(), "back");
    EXPECT_EQ(err, OS_ERR_NONE);
}

TEST_F(SemTest, PostFromAnInterruptRunsTheWaiterWhenTheInterruptEnds) {
    OS_EVENT *sem = OSSemCreate(0u);
    spawn(10, [&] {
        INT8U err = kUnset;
        OSSemPend(sem, 0u, &err);
        note("task");
        park();
    });
    OSStart();
    // The post readies task 10 at interrupt level but must not switch to it there; the switch
    // comes when the interrupt ends, so "isr" is logged first.
    at_isr([&] {
        EXPECT_EQ(OSSemPost(sem), OS_ERR_NONE);
        note("isr");
    });
    EXPECT_EQ(run_log(), "isr,task");
}

// ---- Abort and delete ---------------------------------------------------------

struct AbortCase {
    INT8U opt;
    INT8U expected_count;
    const char *expected_log;
};

inline std::ostream &operator<<(std::ostream &os, const AbortCase &c) {
    return os << "opt" << static_cast<unsigned>(c.opt);
}

class SemAbort : public SemTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(SemAbort, AbortReadiesOneOrAllWaiters) {
    OS_EVENT *sem = OSSemCreate(0u);
    for (INT8U prio : {12, 7}) {
        spawn(prio, [=] {
            INT8U err = kUnset;
            OSSemPend(sem, 0u, &err);
            note(std::to_string(prio) + ":" + std::to_string(err));
            park();
        });
    }
    OSStart();
    INT8U err = kUnset;
    EXPECT_EQ(OSSemPendAbort(sem, GetParam().opt, &err), GetParam().expected_count);
    EXPECT_EQ(err, OS_ERR_PEND_ABORT);
    EXPECT_EQ(run_log(), GetParam().expected_log);
    EXPECT_EQ(sem->OSEventCnt, 0u);
}

// Task 7 is the more urgent waiter, so it is the one released when a single wait ends. Option 7
// has the broadcast bit set yet releases one task, which shows that the option is compared as a
// whole value and not tested bit by bit.
INSTANTIATE_TEST_SUITE_P(Options, SemAbort,
                         ::testing::Values(AbortCase{OS_PEND_OPT_BROADCAST, 2, "7:14,12:14"},
                                           AbortCase{OS_PEND_OPT_NONE, 1, "7:14"},
                                           AbortCase{7, 1, "7:14"}));

TEST_F(SemTest, AbortWithoutWaitersReportsNone) {
    OS_EVENT *sem = OSSemCreate(0u);
    INT8U err = kUnset;
    EXPECT_EQ(OSSemPendAbort(sem, OS_PEND_OPT_BROADCAST, &err), 0u);
    EXPECT_EQ(err, OS_ERR_NONE);
}

TEST_F(SemTest, DeleteAlwaysEndsEveryWaitNormallyAndFreesTheBlock) {
    OS_EVENT *sem = OSSemCreate(0u);
    for (INT8U prio : {12, 7}) {
        spawn(prio, [=] {
            INT8U err = kUnset;
            OSSemPend(sem, 0u, &err);
            note(std::to_string(prio) + ":" + std::to_string(err));
            park();
        });
    }
    OSStart();
    INT8U err = kUnset;
    EXPECT_EQ(OSSemDel(sem, OS_DEL_NO_PEND, &err), sem);
    EXPECT_EQ(err, OS_ERR_TASK_WAITING);
    // Both tasks must still be listed after the refusal: priority 7 falls in group 0 and priority
    // 12 in group 1.
    EXPECT_EQ(sem->OSEventGrp, (1u << 0) | (1u << 1));
    EXPECT_EQ(run_log(), "");

    EXPECT_EQ(OSSemDel(sem, OS_DEL_ALWAYS, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_NONE);
    // The waiters return with code 0, the same as after a post, so err alone does not tell a task
    // that its semaphore is gone. An abort would have given 14.
    EXPECT_EQ(run_log(), "7:0,12:0");
    EXPECT_EQ(sem->OSEventType, OS_EVENT_TYPE_UNUSED);
    EXPECT_EQ(OSEventFreeList, sem);
    EXPECT_EQ(sync_test::free_events(), OS_MAX_EVENTS);
}

// ---- Which calls schedule --------------------------------------------------

using SemSched = sync_test::SchedCase<OS_EVENT *>;
class SemSchedules : public SemTest, public ::testing::WithParamInterface<SemSched> {};

TEST_P(SemSchedules, OnlyCallsThatReadyATaskSchedule) { sync_test::expect_sched(GetParam()); }

OS_EVENT *sem_with_waiter() {
    OS_EVENT *sem = OSSemCreate(0u);
    spawn(20, [sem] {
        INT8U err = kUnset;
        OSSemPend(sem, 0u, &err);
        park();
    });
    return sem;
}

// Only calls that ready a waiting task expect true: a post, an abort or a delete with someone
// waiting. The same calls on a semaphore without waiters expect false, as do a pend that finds a
// unit, an accept and a set, since none of them makes a task ready.
INSTANTIATE_TEST_SUITE_P(
    Calls, SemSchedules,
    ::testing::Values(
        SemSched{"post_nobody_waits", [] { return OSSemCreate(0u); }, [](OS_EVENT *s) { OSSemPost(s); }, false},
        SemSched{"post_to_a_waiter", sem_with_waiter, [](OS_EVENT *s) { OSSemPost(s); }, true},
        SemSched{"pend_satisfied", [] { return OSSemCreate(1u); }, [](OS_EVENT *s) { INT8U e = kUnset; OSSemPend(s, 0u, &e); }, false},
        SemSched{"accept", [] { return OSSemCreate(1u); }, [](OS_EVENT *s) { OSSemAccept(s); }, false},
        SemSched{"set", [] { return OSSemCreate(0u); }, [](OS_EVENT *s) { INT8U e = kUnset; OSSemSet(s, 4u, &e); }, false},
        SemSched{"abort_nobody_waits", [] { return OSSemCreate(0u); }, [](OS_EVENT *s) { INT8U e = kUnset; OSSemPendAbort(s, OS_PEND_OPT_BROADCAST, &e); }, false},
        SemSched{"abort_a_waiter", sem_with_waiter, [](OS_EVENT *s) { INT8U e = kUnset; OSSemPendAbort(s, OS_PEND_OPT_NONE, &e); }, true},
        SemSched{"del_always_nobody_waits", [] { return OSSemCreate(0u); }, [](OS_EVENT *s) { INT8U e = kUnset; OSSemDel(s, OS_DEL_ALWAYS, &e); }, false},
        SemSched{"del_always_a_waiter", sem_with_waiter, [](OS_EVENT *s) { INT8U e = kUnset; OSSemDel(s, OS_DEL_ALWAYS, &e); }, true}),
    sync_test::ByWhat());

TEST_F(SemTest, QueryCopiesCountAndWaitListAndChangesNothing) {
    OS_EVENT *sem = OSSemCreate(0u);
    spawn(17, [&] {
        INT8U err = kUnset;
        OSSemPend(sem, 0u, &err);
        park();
    });
    OSStart();
    OS_SEM_DATA d{};
    std::string changed = changes_of([&] { EXPECT_EQ(OSSemQuery(sem, &d), OS_ERR_NONE); });
    EXPECT_EQ(changed, "");
    EXPECT_EQ(d.OSCnt, 0u);
    // Priority 17 is 2 * 8 + 1, so the copied wait list has group bit 2 set and, in table entry 2,
    // bit 1.
    EXPECT_EQ(d.OSEventGrp, 1u << 2);
    EXPECT_EQ(d.OSEventTbl[2], 1u << 1);
}

} // namespace
