// The kernel's consistency check and its assertions. Every kernel and
// service test already runs OS_KernelCheck at each switch and at its end
// (tests/support); these tests make sure that the check and the assertions
// can fail at all: one deliberately broken kernel state per invariant, each
// of which must be named, and two preconditions whose assertion must end
// the process in the test build.
#include <functional>
#include <string>

#include "orvalk_test.h"

using namespace orvalk_test;

namespace {

// A small system at rest: tasks waiting on a semaphore (10), a flag group
// (11) and a queue (14), a mutex owned by 12 with 13 waiting for it, a
// partition with one block taken.
struct World {
    OS_EVENT *sem = nullptr;
    OS_EVENT *mutex = nullptr;
    OS_EVENT *q = nullptr;
    OS_FLAG_GRP *grp = nullptr;
    OS_MEM *mem = nullptr;
};

World g_world;
void *g_slots[4];
alignas(void *) INT8U g_area[4][16];

void build_world() {
    INT8U err = 0u;
    World &w = g_world;
    w = World{};
    w.sem = OSSemCreate(0u);
    w.mutex = OSMutexCreate(5u, &err);
    w.q = OSQCreate(g_slots, 4u);
    w.grp = OSFlagCreate(0u, &err);
    w.mem = OSMemCreate(g_area, 4u, 16u, &err);
    (void)OSMemGet(w.mem, &err);
    spawn(10, [] { INT8U e; OSSemPend(g_world.sem, 0u, &e); park(); });
    spawn(11, [] { INT8U e; (void)OSFlagPend(g_world.grp, 1u, OS_FLAG_WAIT_SET_ALL, 0u, &e); park(); });
    spawn(12, [] { INT8U e; OSMutexPend(g_world.mutex, 0u, &e); park(); });
    spawn(13, [] { INT8U e; OSMutexPend(g_world.mutex, 0u, &e); park(); });
    spawn(14, [] { INT8U e; (void)OSQPend(g_world.q, 0u, &e); park(); });
    OSStart();
}

OS_TCB *task(INT8U prio) { return OSTCBPrioTbl[prio]; }

// What a deletion that ignored mutexes did to a task of the world (which
// waits, so it is in no ready list): its block unlinked and freed, the
// entry of the priority it was deleted by cleared.
void free_behind_the_kernel(INT8U prio) {
    OS_TCB *t = task(prio);
    OSTCBPrioTbl[t->OSTCBPrio] = nullptr;
    t->OSTCBNext->OSTCBPrev = t->OSTCBPrev;
    if (t->OSTCBPrev == nullptr) {
        OSTCBList = t->OSTCBNext;
    } else {
        t->OSTCBPrev->OSTCBNext = t->OSTCBNext;
    }
    t->OSTCBNext = OSTCBFreeList;
    OSTCBFreeList = t;
    --OSTaskCtr;
}

struct Broken {
    const char *what;
    std::function<void()> corrupt;
    const char *named; // a part of the text the check must give
};
std::ostream &operator<<(std::ostream &os, const Broken &b) { return os << b.what; }

class Check : public KernelTest, public ::testing::WithParamInterface<Broken> {};

TEST_P(Check, NamesTheBrokenInvariant) {
    build_world();
    const char *before = OS_KernelCheck();
    ASSERT_EQ(std::string(before != nullptr ? before : ""), "") << "the world itself is consistent";
    GetParam().corrupt();
    const char *text = OS_KernelCheck();
    ASSERT_NE(text, nullptr) << GetParam().what << " went unnoticed";
    EXPECT_NE(std::string(text).find(GetParam().named), std::string::npos) << text;
    OSInit(); // a consistent kernel again for the fixture's own check
}

const Broken kBroken[] = {
    {"ReadyGroupBitWithoutRow", [] { OSRdyGrp |= 0x04u; }, "OSRdyGrp disagrees"},
    {"ReadyBitWithoutTask",
     [] {
         OSRdyTbl[2] |= 0x01u;
         OSRdyGrp |= 0x04u;
     },
     "ready bit without a task"},
    {"DelayedTaskStillReady",
     [] {
         task(12)->OSTCBDly = 3u;
         OSRdyTbl[1] |= 0x10u;
         OSRdyGrp |= 0x02u;
     },
     "ready task is delayed"},
    {"TaskListBackLink", [] { OSTCBList->OSTCBNext->OSTCBPrev = nullptr; }, "back link"},
    {"ControlBlockLost", [] { OSTCBFreeList = OSTCBFreeList->OSTCBNext; }, "neither listed nor free"},
    {"TaskCounter", [] { ++OSTaskCtr; }, "OSTaskCtr"},
    {"PositionFields", [] { task(14)->OSTCBBitX = 0x01u; }, "position fields"},
    {"PriorityTableEntry", [] { OSTCBPrioTbl[OS_TASK_STAT_PRIO] = task(13); },
     "OSTCBPrioTbl does not name"},
    // A post that readies its waiter but forgets the wait-list bit.
    {"WaitBitLeftByAPost",
     [] {
         OS_TCB *t = task(10);
         t->OSTCBStat = OS_STAT_RDY;
         t->OSTCBEventPtr = nullptr;
         OSRdyTbl[1] |= 0x04u;
         OSRdyGrp |= 0x02u;
     },
     "wait-list bit names no task waiting"},
    {"WaiterOffItsList",
     [] {
         g_world.sem->OSEventTbl[1] = 0u;
         g_world.sem->OSEventGrp = 0u;
     },
     "not on its event's wait list"},
    {"WaiterOnAnotherKind", [] { task(10)->OSTCBStat = OS_STAT_MBOX; }, "another kind"},
    {"SemaphoreWithWaitersHasCount", [] { g_world.sem->OSEventCnt = 1u; }, "semaphore with waiters"},
    {"MailboxKindWithWaitersHoldsMessage",
     [] {
         g_world.sem->OSEventType = OS_EVENT_TYPE_MBOX;
         g_world.sem->OSEventPtr = &g_world;
         task(10)->OSTCBStat = OS_STAT_MBOX;
     },
     "mailbox with waiters"},
    {"QueueWithWaitersHoldsMessage",
     [] {
         OS_Q *pq = static_cast<OS_Q *>(g_world.q->OSEventPtr);
         pq->OSQEntries = 1u;
         ++pq->OSQIn;
     },
     "queue with waiters holds"},
    {"QueueRingOutOfBuffer", [] { static_cast<OS_Q *>(g_world.q->OSEventPtr)->OSQIn += 9; }, "ring"},
    {"QueueRecordAlsoFree",
     [] {
         auto *pq = static_cast<OS_Q *>(g_world.q->OSEventPtr);
         pq->OSQPtr = OSQFreeList;
         OSQFreeList = pq;
     },
     "OSQFreeList"},
    {"FreeEventInUse",
     [] {
         g_world.sem->OSEventPtr = OSEventFreeList;
         OSEventFreeList = g_world.sem;
     },
     "free event is in use"},
    {"MutexOwnPriorityWithoutOwner",
     [] { g_world.mutex->OSEventCnt = static_cast<INT16U>((5u << 8u) | 20u); },
     "mutex owner is not the task"},
    {"MutexPipNotReserved", [] { OSTCBPrioTbl[5] = nullptr; }, "PIP is neither reserved"},
    // The owner (12, at its own priority) deleted: its priority is free.
    {"MutexOwnerGone",
     [] { free_behind_the_kernel(12); },
     "mutex owner is gone"},
    // The owner raised to the PIP (5) deleted by that priority: the entry at
    // its own priority still names the freed block.
    {"RaisedMutexOwnerGone",
     [] {
         OS_TCB *owner = task(12);
         OSTCBPrioTbl[5] = owner;
         owner->OSTCBPrio = 5u;
         owner->OSTCBY = 0u;
         owner->OSTCBX = 5u;
         owner->OSTCBBitY = 0x01u;
         owner->OSTCBBitX = 0x20u;
         free_behind_the_kernel(5);
     },
     "OSTCBPrioTbl names a block that is not a listed task: priority 12"},
    {"FreeMutexWithWaiters", [] { g_world.mutex->OSEventCnt = static_cast<INT16U>((5u << 8u) | 0xFFu); },
     "free mutex"},
    {"FlagNodeOfAnotherGroup",
     [] {
         static_cast<OS_FLAG_NODE *>(g_world.grp->OSFlagWaitList)->OSFlagNodeFlagGrp = &OSFlagTbl[5];
     },
     "flag node links"},
    {"FlagWaiterOffItsList", [] { g_world.grp->OSFlagWaitList = nullptr; }, "on no group's wait list"},
    {"PartitionCountsOneFreeBlockTooMany", [] { ++g_world.mem->OSMemNFree; }, "free block outside"},
    {"PartitionChainLongerThanCount", [] { --g_world.mem->OSMemNFree; }, "longer than OSMemNFree"},
    {"CurrentTaskUnlisted",
     [] {
         OSTCBCur = &OSTCBTbl[40];
         OSTCBHighRdy = OSTCBCur;
     },
     "current or incoming task"},
};

INSTANTIATE_TEST_SUITE_P(Kernel, Check, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<Broken> &p) { return std::string(p.param.what); });

// The assertions are compiled into every test build: a broken precondition
// ends the process with the condition and its reason.
class CheckDeathTest : public KernelTest {};

TEST_F(CheckDeathTest, AssertionsRunInTheTestBuild) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    OS_EVENT *sem = OSSemCreate(0u);
    ASSERT_NE(sem, nullptr);
    EXPECT_DEATH(
        {
            OSDisableInterruptFlag();
            (void)OS_EventTaskRdy(sem, nullptr, OS_STAT_SEM, OS_STAT_PEND_OK);
        },
        "Orvalk assertion failed: .*readies a waiter only when there is one");
    EXPECT_DEATH(OS_EventTaskWait(sem), "Orvalk assertion failed: .*pre: interrupts disabled");
}

} // namespace
