// Event control blocks: the pool, the four wait-list operations and the
// name services.
#include "orvalk_test.h"

using namespace orvalk_test;

namespace {

// Checks how tasks enter and leave an event's wait list, how a block's name is set and read, and
// how blocks leave and return to the pool. The raw tests take a block with take_raw, put it in
// g_ev before OSStart because the raw_wait bodies read it from there, and then call the wait-list
// operations themselves with interrupts disabled. Task bodies report through note, and the test
// compares the joined run_log with the expected order. OSStart comes back to the test once the
// tasks are waiting, so the lists can be inspected between steps.
class Event : public KernelTest {};

// A block taken from the pool by hand, as a service's create would.
OS_EVENT *take_raw(INT8U type) {
    OS_EVENT *e = OSEventFreeList;
    // Free blocks are linked through OSEventPtr, so the head must move on before that field is
    // cleared below; clearing it first would lose the rest of the pool.
    OSEventFreeList = static_cast<OS_EVENT *>(e->OSEventPtr);
    e->OSEventType = type;
    e->OSEventPtr = nullptr;
    e->OSEventCnt = 0u;
    OS_EventWaitListInit(e);
    return e;
}

OS_EVENT *g_ev;

// Task body: waits on g_ev with the raw operations, as a pend service does,
// and records how its wait ended.
void raw_wait() {
    // The status bits and the move to the wait list belong to one critical section. It ends before
    // OS_Sched, which is called with interrupts enabled.
    OSDisableInterruptFlag();
    OSTCBCur->OSTCBStat = static_cast<INT8U>(OSTCBCur->OSTCBStat | OS_STAT_SEM);
    OSTCBCur->OSTCBStatPend = OS_STAT_PEND_OK;
    OSTCBCur->OSTCBDly = 0u;
    OS_EventTaskWait(g_ev);
    OSEnableInterruptFlag();
    // Does not return until another context has readied this task and it is the highest again, so
    // the message read next is the one handed over.
    OS_Sched();
    // Logs priority and message as a number, for example "5:1" for task 5 woken with message 1.
    note(std::to_string(OSTCBCur->OSTCBPrio) + ":" +
         std::to_string(reinterpret_cast<uintptr_t>(OSTCBCur->OSTCBMsg)));
    park();
}

TEST_F(Event, TaskWaitMovesTheTaskFromReadyToWaitList) {
    g_ev = take_raw(OS_EVENT_TYPE_SEM);
    ASSERT_EQ(spawn(12, raw_wait), OS_ERR_NONE);
    OSStart();
    const OS_TCB *t = OSTCBPrioTbl[12];
    EXPECT_EQ(t->OSTCBEventPtr, g_ev);
    // Priority 12 is row 1, bit 4 (12 = 8 * 1 + 4), hence group bit 0x02 and row value 0x10.
    EXPECT_EQ(g_ev->OSEventGrp, 0x02u);
    EXPECT_EQ(g_ev->OSEventTbl[1], 0x10u);
    EXPECT_EQ(OSRdyTbl[1], 0u);
    // Only the bit of row 1 is tested, because the system tasks in row 7 keep their own group bit
    // set.
    EXPECT_EQ(OSRdyGrp & 0x02u, 0u);
}

TEST_F(Event, TaskRdyReadiesTheHighestWaiterFirst) {
    g_ev = take_raw(OS_EVENT_TYPE_SEM);
    for (INT8U prio : {INT8U{20}, INT8U{12}, INT8U{5}}) { // start waiting in this order
        ASSERT_EQ(spawn(prio, raw_wait), OS_ERR_NONE);
    }
    OSStart();
    // Priorities 5, 12 and 20 lie in rows 0, 1 and 2, so the three group bits give 0x07.
    ASSERT_EQ(g_ev->OSEventGrp, 0x07u);
    std::vector<int> readied;
    for (uintptr_t msg = 1; msg <= 3; ++msg) {
        OSDisableInterruptFlag();
        readied.push_back(OS_EventTaskRdy(g_ev, reinterpret_cast<void *>(msg), OS_STAT_SEM, OS_STAT_PEND_OK));
        OSEnableInterruptFlag();
        // Lets the task just readied run to its note before the next message is handed out, so
        // each log entry pairs one waiter with one message.
        OS_Sched();
    }
    EXPECT_EQ(readied, (std::vector<int>{5, 12, 20}));
    EXPECT_EQ(run_log(), "5:1,12:2,20:3");
    EXPECT_EQ(g_ev->OSEventGrp, 0u);
    for (INT8U prio : {INT8U{5}, INT8U{12}, INT8U{20}}) {
        const OS_TCB *t = OSTCBPrioTbl[prio];
        EXPECT_EQ(t->OSTCBEventPtr, nullptr);
        EXPECT_EQ(t->OSTCBStatPend, OS_STAT_PEND_OK);
    }
}

TEST_F(Event, TaskRdyOnASuspendedWaiterHandsOverButDoesNotReady) {
    g_ev = take_raw(OS_EVENT_TYPE_SEM);
    ASSERT_EQ(spawn(12, raw_wait), OS_ERR_NONE);
    OSStart();
    OS_TCB *t = OSTCBPrioTbl[12];
    t->OSTCBDly = 9u; // a timeout to be cancelled
    // The task now has two reasons not to run, the semaphore wait and the suspension. A hand-over
    // removes only the first.
    ASSERT_EQ(OSTaskSuspend(12), OS_ERR_NONE);
    OSDisableInterruptFlag();
    // The priority is returned although the task stays off the ready list. The abort status is
    // passed here to show that the caller's value is stored as given.
    EXPECT_EQ(OS_EventTaskRdy(g_ev, reinterpret_cast<void *>(7), OS_STAT_SEM, OS_STAT_PEND_ABORT), 12u);
    OSEnableInterruptFlag();
    EXPECT_EQ(t->OSTCBStat, OS_STAT_SUSPEND);
    EXPECT_EQ(t->OSTCBDly, 0u);
    EXPECT_EQ(t->OSTCBMsg, reinterpret_cast<void *>(7));
    EXPECT_EQ(t->OSTCBStatPend, OS_STAT_PEND_ABORT);
    EXPECT_EQ(g_ev->OSEventGrp, 0u);
    EXPECT_EQ(OSRdyTbl[1], 0u);
    // With the wait already over, resuming removes the last obstacle and the task runs at once,
    // logging the message it was given while suspended.
    ASSERT_EQ(OSTaskResume(12), OS_ERR_NONE);
    EXPECT_EQ(run_log(), "12:7");
}

TEST_F(Event, TimeoutAbortTakesTheRunningTaskOffTheList) {
    g_ev = take_raw(OS_EVENT_TYPE_SEM);
    ASSERT_EQ(spawn(13, raw_wait), OS_ERR_NONE);
    ASSERT_EQ(spawn(12,
                    [] {
                        // The delay lets the lower-priority 13 run and enter the wait list before
                        // 12 goes on.
                        OSTimeDly(1);
                        OSDisableInterruptFlag();
                        // Set to the timeout status first, so that the reset to OS_STAT_PEND_OK
                        // checked below can be seen.
                        OSTCBCur->OSTCBStatPend = OS_STAT_PEND_TO;
                        OS_EventTOAbort(g_ev);
                        OSEnableInterruptFlag();
                        EXPECT_EQ(OSTCBCur->OSTCBStat, OS_STAT_RDY);
                        EXPECT_EQ(OSTCBCur->OSTCBStatPend, OS_STAT_PEND_OK);
                        EXPECT_EQ(OSTCBCur->OSTCBEventPtr, nullptr);
                        note("aborted");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    // Put 12 on the list by hand beside 13, as a timed-out waiter would be:
    // its bit still set, its block still naming the event.
    OSDisableInterruptFlag();
    // Row 1 becomes 0x30: 0x10 for 12 and 0x20 for 13. The group bit 0x02 is already set on behalf
    // of 13, so it needs no change.
    g_ev->OSEventTbl[1] = static_cast<INT8U>(g_ev->OSEventTbl[1] | 0x10u);
    OSTCBPrioTbl[12]->OSTCBEventPtr = g_ev;
    OSEnableInterruptFlag();
    tick();
    EXPECT_EQ(run_log(), "aborted");
    EXPECT_EQ(g_ev->OSEventTbl[1], 0x20u) << "13 must stay";
    // The group bit may be cleared only when its row becomes empty, and 13 still occupies row 1.
    EXPECT_EQ(g_ev->OSEventGrp, 0x02u);
}

// A post that finds a waiter whose timeout has already expired, before that
// waiter ran again, hands it the unit: the pend reports success.
TEST_F(Event, PostAfterTimeoutButBeforeTheWaiterRanWins) {
    // A task body without captures cannot use an automatic local of the test, so the semaphore
    // pointer is static.
    static OS_EVENT *sem;
    sem = OSSemCreate(0);
    ASSERT_NE(sem, nullptr);
    ASSERT_EQ(spawn(10,
                    [] {
                        INT8U err = 0xEE;
                        // This timeout and the delay of task 5 both end on the second tick. Task 5
                        // runs first, while 10 is marked as timed out but still on the wait list.
                        OSSemPend(sem, 2, &err);
                        note("10 err " + std::to_string(err));
                        park();
                    }),
              OS_ERR_NONE);
    ASSERT_EQ(spawn(5,
                    [] {
                        OSTimeDly(2);
                        EXPECT_EQ(OSTCBPrioTbl[10]->OSTCBStatPend, OS_STAT_PEND_TO);
                        EXPECT_EQ(OSSemPost(sem), OS_ERR_NONE);
                        note("5 posted");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    tick(2);
    EXPECT_EQ(run_log(), "5 posted,10 err 0");
    // The unit went straight to the waiter, so it must not be counted in the semaphore as well.
    EXPECT_EQ(sem->OSEventCnt, 0u);
    EXPECT_EQ(sem->OSEventGrp, 0u);
}

TEST_F(Event, TimedOutWaiterReportsTimeout) {
    static OS_EVENT *sem;
    sem = OSSemCreate(0);
    ASSERT_EQ(spawn(10,
                    [] {
                        INT8U err = 0xEE;
                        OSSemPend(sem, 3, &err);
                        note(err);
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    // A timeout of 3 must survive two ticks; the third one ends it.
    tick(2);
    EXPECT_EQ(run_log(), "");
    tick();
    EXPECT_EQ(run_log(), std::to_string(OS_ERR_TIMEOUT));
    EXPECT_EQ(sem->OSEventGrp, 0u);
}

TEST_F(Event, NameServices) {
    OS_EVENT *sem = OSSemCreate(1);
    ASSERT_NE(sem, nullptr);
    INT8U buf[OS_EVENT_NAME_SIZE];
    // Preset to a value that none of the checks expects, so a call that leaves err unwritten is
    // noticed.
    INT8U err = 0xEE;
    EXPECT_EQ(OSEventNameGet(sem, buf, &err), 1u);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(str(buf), "?");

    // 15 is the longest length accepted here and 16 the first refused. A length held in 8 bits
    // would see 256 as 0 and 300 as 44, so 256 would slip through as an empty name. The final 3
    // shows that a short name fully replaces a longer one.
    const struct {
        size_t len;
        INT8U expected;
    } cases[] = {{15, OS_ERR_NONE}, {16, OS_ERR_NAME_TOO_LONG}, {256, OS_ERR_NAME_TOO_LONG}, {300, OS_ERR_NAME_TOO_LONG}, {3, OS_ERR_NONE}};
    // Tracks the last accepted name. After a refused length the block must still return it, here
    // the 15 characters through all three refusals.
    std::string stored = "?";
    for (const auto &c : cases) {
        Text name(std::string(c.len, 'e'));
        err = 0xEE;
        OSEventNameSet(sem, name.data(), &err);
        EXPECT_EQ(err, c.expected) << "length " << c.len;
        if (c.expected == OS_ERR_NONE) {
            stored = std::string(c.len, 'e');
        }
        EXPECT_EQ(OSEventNameGet(sem, buf, &err), stored.size());
        EXPECT_EQ(str(buf), stored);
    }

    err = 0xEE;
    ASSERT_EQ(OSSemDel(sem, OS_DEL_NO_PEND, &err), nullptr);
    // The pointer still reaches the block in the pool after deletion, but its type no longer marks
    // an event that can have a name.
    EXPECT_EQ(OSEventNameGet(sem, buf, &err), 0u);
    EXPECT_EQ(err, OS_ERR_EVENT_TYPE);
}

TEST_F(Event, NameServicesCheckInOrder) {
    OS_EVENT *sem = OSSemCreate(1);
    OS_EVENT *free_block = OSEventFreeList;
    OS_EVENT odd{};
    odd.OSEventType = OS_EVENT_TYPE_FLAG; // not a kind this block serves
    INT8U buf[OS_EVENT_NAME_SIZE];
    // Rows with two faults fix the order of the checks: a null event is reported before a null
    // name, and a null name before a wrong type. The free block appears with and without a name to
    // separate the last two.
    const struct {
        OS_EVENT *pevent;
        bool null_name;
        INT8U expected;
    } cases[] = {{nullptr, true, OS_ERR_PEVENT_NULL},
                 {free_block, true, OS_ERR_PNAME_NULL},
                 {free_block, false, OS_ERR_EVENT_TYPE},
                 {&odd, false, OS_ERR_EVENT_TYPE},
                 {sem, true, OS_ERR_PNAME_NULL}};
    for (const auto &c : cases) {
        const KernelSnapshot before = KernelSnapshot::take();
        INT8U err = 0xEE;
        EXPECT_EQ(OSEventNameGet(c.pevent, c.null_name ? nullptr : buf, &err), 0u);
        EXPECT_EQ(err, c.expected);
        err = 0xEE;
        OSEventNameSet(c.pevent, c.null_name ? nullptr : buf, &err);
        EXPECT_EQ(err, c.expected);
        // A refused call may write only err; the kernel state must stay as it was.
        EXPECT_EQ(diff(before, KernelSnapshot::take()), "");
    }
    const KernelSnapshot before = KernelSnapshot::take();
    Text name("x");
    // With nowhere to report an error, both services give up: the read returns 0 and the write
    // leaves the name at its default.
    EXPECT_EQ(OSEventNameGet(sem, buf, nullptr), 0u);
    OSEventNameSet(sem, name.data(), nullptr);
    EXPECT_EQ(diff(before, KernelSnapshot::take()), "");
    EXPECT_EQ(str(sem->OSEventName), "?");
}

TEST_F(Event, PoolHandsOutBlocksInOrderAndReusesTheLastFreed) {
    OS_EVENT *got[OS_MAX_EVENTS];
    for (unsigned i = 0; i < OS_MAX_EVENTS; ++i) {
        got[i] = OSSemCreate(0);
        // A fresh pool is linked in table order, so creation number i yields entry i.
        ASSERT_EQ(got[i], &OSEventTbl[i]);
    }
    EXPECT_EQ(OSSemCreate(0), nullptr);
    INT8U err = 0xEE;
    // The pool is empty at this point, so the freed block becomes the head of the free list and
    // the next create must return it.
    ASSERT_EQ(OSSemDel(got[40], OS_DEL_NO_PEND, &err), nullptr);
    EXPECT_EQ(OSEventFreeList, &OSEventTbl[40]);
    EXPECT_EQ(OSSemCreate(0), &OSEventTbl[40]);
}

} // namespace
