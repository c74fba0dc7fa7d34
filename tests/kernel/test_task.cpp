// Task services: creation, deletion, deletion requests, suspend and resume,
// names, stack checking and queries.
#include <cstring>

#include "orvalk_test.h"

using namespace orvalk_test;

namespace {

// Each test starts with two tasks already made, statistics at 62 and idle at 63. They hold
// OSTCBTbl[1] and OSTCBTbl[0], so the first task a test creates takes OSTCBTbl[2] and raises
// OSTaskCtr from 2 to 3. The block indexes and counts checked below all depend on this.
class Task : public KernelTest {
  protected:
    // Holds prio without a task, as a creation in progress or a mutex does.
    static void reserve(INT8U prio) { OSTCBPrioTbl[prio] = OS_TCB_RESERVED; }
};

// Serves as a valid entry point for creations that are expected to be refused, so its body is not
// meant to run.
void nop_task(void *) { park(); }

// Every refused call leaves every kernel table and list as it was.
TEST_F(Task, CreateChecksInOrderAndChangesNothingWhenRefused) {
    // A reserved entry is not null, so creation must treat 20 as taken although no task stands
    // behind it.
    reserve(20);
    // Rows with two faults at once fix the order of the checks: 64 at interrupt level reports the
    // range error, and 63 at interrupt level reports the interrupt error although 63 is taken. So
    // the order is range, interrupt level, then occupied priority.
    struct Case {
        INT8U prio;
        bool isr;
        INT8U expected;
    } const cases[] = {
        {64, false, OS_ERR_PRIO_INVALID},
        {255, false, OS_ERR_PRIO_INVALID},
        {64, true, OS_ERR_PRIO_INVALID},
        {30, true, OS_ERR_TASK_CREATE_ISR},
        {63, true, OS_ERR_TASK_CREATE_ISR},
        {63, false, OS_ERR_PRIO_EXIST},
        {62, false, OS_ERR_PRIO_EXIST},
        {20, false, OS_ERR_PRIO_EXIST},
    };
    for (const Case &c : cases) {
        const KernelSnapshot before = KernelSnapshot::take();
        // Interrupt level is faked by writing the nesting counter directly. It goes back to 0
        // before the second snapshot, otherwise diff would report the test's own change.
        OSIntNesting = c.isr ? 1u : 0u;
        // The mask only keeps the stack index within 0 to 63 for priorities out of range, for
        // example 64 gives stack 0 and 255 gives stack 63. The kernel still receives the unmasked
        // c.prio.
        const INT8U err = OSTaskCreate(nop_task, nullptr, stack_top(c.prio & 63u), c.prio);
        const INT8U err_ext = OSTaskCreateExt(nop_task, nullptr, stack_top(c.prio & 63u), c.prio, 1,
                                              stack_bottom(c.prio & 63u), kTaskStkSize, nullptr,
                                              OS_TASK_OPT_STK_CHK);
        OSIntNesting = 0u;
        EXPECT_EQ(err, c.expected) << "priority " << int(c.prio) << (c.isr ? " at interrupt level" : "");
        EXPECT_EQ(err_ext, c.expected) << "priority " << int(c.prio);
        // One comparison covers both create calls, since the snapshot was taken before the first
        // of them.
        EXPECT_EQ(diff(before, KernelSnapshot::take()), "") << "priority " << int(c.prio);
    }
}

// Creation has to claim the priority before it asks for a block, so this failure path must undo
// the claim. An entry left reserved would make the later spawn fail with OS_ERR_PRIO_EXIST.
TEST_F(Task, CreateWithoutAFreeBlockGivesThePriorityBack) {
    OS_TCB *saved = OSTCBFreeList;
    OSTCBFreeList = nullptr;
    // Taken after the free list is emptied, so that the comparison shows only what the failed call
    // changed.
    const KernelSnapshot before = KernelSnapshot::take();
    EXPECT_EQ(OSTaskCreate(nop_task, nullptr, stack_top(10), 10), OS_ERR_TASK_NO_MORE_TCB);
    EXPECT_EQ(diff(before, KernelSnapshot::take()), "");
    // The two calls counted here come from the statistics and idle tasks.
    EXPECT_EQ(hooks().task_create, 2u) << "hooks ran for a task that was never made";
    // The list must be restored before the spawn below, which needs a free block to show that
    // priority 10 can be used again.
    OSTCBFreeList = saved;
    EXPECT_EQ(spawn(10, [] { park(); }), OS_ERR_NONE) << "the priority must be free again";
}

TEST_F(Task, CreateFillsTheBlockAndLinksItFirst) {
    int ext = 0;
    ASSERT_EQ(spawn_ext(
                  17, [] { park(); }, 1234, OS_TASK_OPT_STK_CHK, &ext),
              OS_ERR_NONE);
    // 17 is 2 * 8 + 1, so the task belongs to row 2, column 1 of the ready table. That gives
    // OSTCBY 2 and OSTCBX 1, with the masks 1 << 2 = 4 and 1 << 1 = 2.
    OS_TCB *t = OSTCBPrioTbl[17];
    ASSERT_EQ(t, &OSTCBTbl[2]) << "the head of the free list";
    EXPECT_EQ(OSTCBList, t);
    // New tasks go in at the head of the list, so the statistics task, until now the first,
    // follows and must point back.
    EXPECT_EQ(t->OSTCBNext, &OSTCBTbl[1]);
    EXPECT_EQ(OSTCBTbl[1].OSTCBPrev, t);
    EXPECT_EQ(OSTCBFreeList, &OSTCBTbl[3]);
    EXPECT_EQ(OSTaskCtr, 3u);
    EXPECT_EQ(t->OSTCBId, 1234u);
    EXPECT_EQ(t->OSTCBExtPtr, &ext);
    EXPECT_EQ(t->OSTCBStkBottom, stack_bottom(17));
    EXPECT_EQ(t->OSTCBStkSize, kTaskStkSize);
    EXPECT_EQ(t->OSTCBPrio, 17u);
    EXPECT_EQ(t->OSTCBX, 1u);
    EXPECT_EQ(t->OSTCBY, 2u);
    EXPECT_EQ(t->OSTCBBitX, 2u);
    EXPECT_EQ(t->OSTCBBitY, 4u);
    // Only the bit of 17 is set in row 2, which covers priorities 16 to 23.
    EXPECT_EQ(OSRdyTbl[2], 0x02u);
    EXPECT_EQ(str(t->OSTCBTaskName), "?");
    EXPECT_EQ(hooks().last_created, t);

    // A task made with spawn carries no stack bounds, options or id. The stack check relies on
    // this to refuse such a task.
    ASSERT_EQ(spawn(18, [] { park(); }), OS_ERR_NONE);
    const OS_TCB *s = OSTCBPrioTbl[18];
    EXPECT_EQ(s->OSTCBStkBottom, nullptr);
    EXPECT_EQ(s->OSTCBStkSize, 0u);
    EXPECT_EQ(s->OSTCBOpt, 0u);
    EXPECT_EQ(s->OSTCBId, 0u);
}

// Hooks run before the task can be found: OSTaskCreateHook sees every field
// of the block set (a reused block keeps nothing of its last task), with
// interrupts enabled, while the priority is still reserved and the block is
// neither in the task list nor ready nor counted.
TEST_F(Task, CreateHookSeesAFinishedBlockThatNobodyCanFindYet) {
    // Creation takes the head of the free list, so the junk written into this block below is
    // exactly what the call has to overwrite.
    OS_TCB *blk = OSTCBFreeList;
    ASSERT_EQ(blk, &OSTCBTbl[2]);
    int junk = 0;
    blk->OSTCBStat = 0x3Fu;
    blk->OSTCBStatPend = OS_STAT_PEND_ABORT;
    blk->OSTCBDly = 77u;
    blk->OSTCBDelReq = OS_ERR_TASK_DEL_REQ;
    // The address of junk is only a recognisable non-null value here; nothing may follow it as an
    // event or a flag node.
    blk->OSTCBEventPtr = reinterpret_cast<OS_EVENT *>(&junk);
    blk->OSTCBFlagNode = reinterpret_cast<OS_FLAG_NODE *>(&junk);
    blk->OSTCBMsg = &junk;
    blk->OSTCBCtxSwCtr = 5u;
    blk->OSTCBCyclesTot = 6u;
    blk->OSTCBCyclesStart = 7u;
    blk->OSTCBStkBase = stack_top(3);
    blk->OSTCBStkUsed = 8u;
    // Six bytes are the five letters and the terminating zero.
    std::memcpy(blk->OSTCBTaskName, "stale", 6);

    // The defaults are the opposite of what is expected, so a hook that does not run cannot pass
    // the test.
    struct Seen {
        OS_TCB *entry = nullptr;
        bool ints_enabled = false;
        bool in_list = true;
        bool ready = true;
        INT8U task_ctr = 0xEE;
        OS_TCB block{};
    } seen;
    // Everything is recorded while the hook runs, because creation goes on afterwards to publish
    // the task and would change the values. The block is copied by value for the same reason.
    hooks().on_task_create = [&seen](OS_TCB *ptcb) {
        seen.entry = OSTCBPrioTbl[41];
        seen.ints_enabled = OSSimIntEnabled() != 0u;
        // Cleared first because the default is true; the walk then turns it true only if the block
        // is found.
        seen.in_list = false;
        for (const OS_TCB *t = OSTCBList; t != nullptr; t = t->OSTCBNext) {
            seen.in_list = seen.in_list || t == ptcb;
        }
        // 41 is 5 * 8 + 1, hence row 5 and mask 0x02.
        seen.ready = (OSRdyTbl[5] & 0x02u) != 0u;
        seen.task_ctr = OSTaskCtr;
        seen.block = *ptcb;
    };
    int ext = 0;
    ASSERT_EQ(spawn_ext(
                  41, [] { park(); }, 4141, OS_TASK_OPT_STK_CHK, &ext),
              OS_ERR_NONE);
    // The entry still holds the reservation and not the block, so a lookup by priority cannot
    // reach the unfinished task while interrupts are enabled.
    EXPECT_EQ(seen.entry, OS_TCB_RESERVED);
    EXPECT_TRUE(seen.ints_enabled);
    EXPECT_FALSE(seen.in_list);
    EXPECT_FALSE(seen.ready);
    // Only the statistics and idle tasks are counted at this point.
    EXPECT_EQ(seen.task_ctr, 2u);
    const OS_TCB &b = seen.block;
    // The stack pointer is set before the hook, so a hook may already inspect the stack of the new
    // task.
    EXPECT_NE(b.OSTCBStkPtr, nullptr);
    EXPECT_EQ(b.OSTCBPrio, 41u);
    EXPECT_EQ(b.OSTCBY, 5u);
    EXPECT_EQ(b.OSTCBX, 1u);
    EXPECT_EQ(b.OSTCBBitY, 0x20u);
    EXPECT_EQ(b.OSTCBBitX, 0x02u);
    // From here to the name, each expectation answers one piece of junk planted above or one
    // argument of the call.
    EXPECT_EQ(b.OSTCBStat, OS_STAT_RDY);
    EXPECT_EQ(b.OSTCBStatPend, OS_STAT_PEND_OK);
    EXPECT_EQ(b.OSTCBDly, 0u);
    EXPECT_EQ(b.OSTCBExtPtr, &ext);
    EXPECT_EQ(b.OSTCBStkSize, kTaskStkSize);
    EXPECT_EQ(b.OSTCBStkBottom, stack_bottom(41));
    EXPECT_EQ(b.OSTCBOpt, OS_TASK_OPT_STK_CHK);
    EXPECT_EQ(b.OSTCBId, 4141u);
    EXPECT_EQ(b.OSTCBDelReq, OS_ERR_NONE);
    EXPECT_EQ(b.OSTCBEventPtr, nullptr);
    EXPECT_EQ(b.OSTCBFlagNode, nullptr);
    EXPECT_EQ(b.OSTCBMsg, nullptr);
    EXPECT_EQ(b.OSTCBCtxSwCtr, 0u);
    EXPECT_EQ(b.OSTCBCyclesTot, 0u);
    EXPECT_EQ(b.OSTCBCyclesStart, 0u);
    EXPECT_EQ(b.OSTCBStkBase, nullptr);
    EXPECT_EQ(b.OSTCBStkUsed, 0u);
    EXPECT_EQ(str(b.OSTCBTaskName), "?");
    // And once the call has returned, the task is found, listed, ready, counted.
    EXPECT_EQ(OSTCBPrioTbl[41], blk);
    EXPECT_EQ(OSTCBList, blk);
    EXPECT_EQ(OSRdyTbl[5], 0x02u);
    EXPECT_EQ(OSTaskCtr, 3u);
}

// OS_TASK_OPT_STK_CLR alone is ignored: the stack is cleared only together with
// OS_TASK_OPT_STK_CHK.
TEST_F(Task, StackClearNeedsBothOptions) {
    const struct {
        INT16U opt;
        bool cleared;
    } cases[] = {{OS_TASK_OPT_STK_CLR, false},
                 {OS_TASK_OPT_STK_CHK, false},
                 {OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR, true}};
    // Each case moves on to the next priority, 10, 11 and 12, and so gets a stack and a block of
    // its own.
    INT8U prio = 10;
    for (const auto &c : cases) {
        OS_STK *bottom = stack_bottom(prio);
        // A non-zero pattern makes clearing visible, since memory that was already zero would look
        // the same with and without it.
        for (INT32U i = 0; i < kTaskStkSize; ++i) {
            bottom[i] = 0xA5A5A5A5u;
        }
        ASSERT_EQ(spawn_ext(
                      prio, [] { park(); }, 0, c.opt),
                  OS_ERR_NONE);
        // The stack is used from the top downwards, so its lowest word is far from the initial
        // frame and changes only if the whole stack is cleared.
        EXPECT_EQ(bottom[0] == 0u, c.cleared) << "options " << c.opt;
        EXPECT_EQ(bottom[kTaskStkSize - 1u], c.cleared ? 0u : 0xA5A5A5A5u)
            << "the top word is not part of the frame";
        ++prio;
    }
}

// The check counts zero words upwards from the bottom until the first one that was written. It
// therefore needs a stack that was cleared at creation.
TEST_F(Task, StackCheckReportsWordsWrittenAndRefusesInOrder) {
    ASSERT_EQ(spawn_ext(
                  10, [] { park(); }, 0, OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR),
              OS_ERR_NONE);
    // Words 0 to 99 remain zero, which makes 100 free words of 4 bytes, or 400 bytes. The rest of
    // the stack counts as used, even words above this one that are still zero.
    stack_bottom(10)[100] = 1u; // deepest word written so far
    OS_STK_DATA d{};
    ASSERT_EQ(OSTaskStkChk(10, &d), OS_ERR_NONE);
    EXPECT_EQ(d.OSFree, 400u);
    EXPECT_EQ(d.OSUsed, (kTaskStkSize - 100u) * 4u);

    // Created without the extended call, 11 has no OS_TASK_OPT_STK_CHK and is the case for
    // OS_ERR_TASK_OPT.
    ASSERT_EQ(spawn(11, [] { park(); }), OS_ERR_NONE);
    reserve(12);
    // The order is range, null pointer, existence, option. For 64 with a null pointer the range
    // error wins, and for 30 with a null pointer the pointer error wins although no such task
    // exists. A reserved priority is reported like an empty one.
    const struct {
        INT8U prio;
        bool null_data;
        INT8U expected;
    } cases[] = {{64, true, OS_ERR_PRIO_INVALID},
                 {64, false, OS_ERR_PRIO_INVALID},
                 {30, true, OS_ERR_PDATA_NULL},
                 {30, false, OS_ERR_TASK_NOT_EXIST},
                 {12, false, OS_ERR_TASK_NOT_EXIST},
                 {11, false, OS_ERR_TASK_OPT}};
    for (const auto &c : cases) {
        // Starting from 77 and 88 shows that a refused call really writes zeros.
        OS_STK_DATA r{77u, 88u};
        EXPECT_EQ(OSTaskStkChk(c.prio, c.null_data ? nullptr : &r), c.expected) << int(c.prio);
        // Once the priority and the pointer have passed, both results are zeroed before any later
        // refusal, so a caller that ignores the error reads 0. For a priority out of range the
        // contents are not checked.
        if (!c.null_data && c.expected != OS_ERR_PRIO_INVALID) {
            EXPECT_EQ(r.OSFree, 0u);
            EXPECT_EQ(r.OSUsed, 0u);
        }
    }
}

TEST_F(Task, StackCheckOfSelf) {
    ASSERT_EQ(spawn_ext(
                  10,
                  [] {
                      OS_STK_DATA d{};
                      EXPECT_EQ(OSTaskStkChk(OS_PRIO_SELF, &d), OS_ERR_NONE);
                      // How much of the stack is used depends on the run, so only the sum is
                      // fixed: free and used bytes must cover the whole stack.
                      EXPECT_EQ(d.OSFree + d.OSUsed, kTaskStkSize * 4u);
                      note("checked");
                      park();
                  },
                  0, OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR),
              OS_ERR_NONE);
    // OSStart comes back to the test once the task has parked, so the log can be read right after
    // it.
    OSStart();
    EXPECT_EQ(run_log(), "checked");
}

TEST_F(Task, DeleteChecksInOrderAndChangesNothingWhenRefused) {
    reserve(20);
    // Interrupt level is checked first: 10 and 63 both report it, although 10 does not exist and
    // 63 is the idle task. An empty entry and a reserved one get different errors, so a caller can
    // tell a missing task from a priority held for something else.
    const struct {
        INT8U prio;
        bool isr;
        INT8U expected;
    } cases[] = {{10, true, OS_ERR_TASK_DEL_ISR}, {63, true, OS_ERR_TASK_DEL_ISR}, {63, false, OS_ERR_TASK_DEL_IDLE}, {64, false, OS_ERR_PRIO_INVALID}, {254, false, OS_ERR_PRIO_INVALID}, {30, false, OS_ERR_TASK_NOT_EXIST}, {20, false, OS_ERR_TASK_DEL_RESERVED}};
    for (const auto &c : cases) {
        const KernelSnapshot before = KernelSnapshot::take();
        OSIntNesting = c.isr ? 1u : 0u;
        const INT8U err = OSTaskDel(c.prio);
        OSIntNesting = 0u;
        EXPECT_EQ(err, c.expected) << int(c.prio);
        EXPECT_EQ(diff(before, KernelSnapshot::take()), "") << int(c.prio);
    }
}

TEST_F(Task, DeleteUnlinksFreesAndTheBlockIsReusedFresh) {
    ASSERT_EQ(spawn(10, [] { park(); }), OS_ERR_NONE);
    ASSERT_EQ(spawn(11, [] { park(); }), OS_ERR_NONE);
    ASSERT_EQ(spawn(12, [] { park(); }), OS_ERR_NONE);
    // The three tasks take blocks 2, 3 and 4, and the list runs 12, 11, 10, statistics, idle. The
    // free list then starts at OSTCBTbl[5].
    OS_TCB *t10 = OSTCBPrioTbl[10];
    OS_TCB *t11 = OSTCBPrioTbl[11];
    OS_TCB *t12 = OSTCBPrioTbl[12];
    Text name("worker");
    INT8U err = 0xFF;
    OSTaskNameSet(11, name.data(), &err);
    ASSERT_EQ(err, OS_ERR_NONE);
    // This count and the name set above are traces that must be gone when the block is used again.
    t11->OSTCBCtxSwCtr = 5u;

    ASSERT_EQ(OSTaskDel(11), OS_ERR_NONE); // from the middle of the list
    EXPECT_EQ(OSTCBPrioTbl[11], nullptr);
    EXPECT_EQ(t12->OSTCBNext, t10);
    EXPECT_EQ(t10->OSTCBPrev, t12);
    EXPECT_EQ(OSTCBFreeList, t11);
    // A freed block is pushed onto the head of the free list, so it points to the block that was
    // first until then.
    EXPECT_EQ(t11->OSTCBNext, &OSTCBTbl[5]);
    EXPECT_EQ(str(t11->OSTCBTaskName), "?");
    EXPECT_EQ(OSTaskCtr, 4u);
    // Row 1 covers priorities 8 to 15. 10 gives 0x04 and 12 gives 0x10, together 0x14; the 0x08 of
    // 11 is gone.
    EXPECT_EQ(OSRdyTbl[1], 0x14u);
    EXPECT_EQ(hooks().last_deleted, t11);
    EXPECT_EQ(OSLockNesting, 0u);

    // Removing the head is a case of its own: OSTCBList must move on and the new head must lose
    // its back link.
    ASSERT_EQ(OSTaskDel(12), OS_ERR_NONE); // the head
    EXPECT_EQ(OSTCBList, t10);
    EXPECT_EQ(t10->OSTCBPrev, nullptr);
    EXPECT_EQ(OSTCBFreeList, t12);

    // The free list now starts with the block of 12, then that of 11. A different priority gets
    // the first one, which shows that blocks are not tied to priorities.
    ASSERT_EQ(spawn(40, [] { park(); }), OS_ERR_NONE);
    EXPECT_EQ(OSTCBPrioTbl[40], t12) << "the block freed last is reused first";
    ASSERT_EQ(spawn(11, [] { park(); }), OS_ERR_NONE);
    EXPECT_EQ(OSTCBPrioTbl[11], t11);
    // The 5 written before the deletion must not show up in the new task.
    EXPECT_EQ(t11->OSTCBCtxSwCtr, 0u);
    EXPECT_EQ(str(t11->OSTCBTaskName), "?");
}

// What OSTaskDelHook sees, whatever the caller's scheduler lock: the task
// out of the ready list and its wait list with its state reset (but its
// event pointer kept), the lock back at the caller's level, interrupts
// disabled after exactly one window in which they were enabled, and the
// block still found by priority, listed and counted. The caller's lock is
// never changed by the call, also at the saturated 255.
TEST_F(Task, DeleteHookRunsAfterTheInterruptWindowBeforeTheBlockIsFreed) {
    // The task lambdas capture nothing, so whatever they share with the test has to be static.
    static OS_EVENT *sem;
    sem = OSSemCreate(0);
    ASSERT_NE(sem, nullptr);
    for (INT8U prio : {INT8U{10}, INT8U{11}, INT8U{12}}) {
        ASSERT_EQ(spawn(prio,
                        [] {
                            INT8U err = 0xEE;
                            // The timeout of 40 gives each waiter a non-zero delay as well as a
                            // place on the wait list, so the hook can see that both are cleared.
                            OSSemPend(sem, 40, &err);
                            park();
                        }),
                  OS_ERR_NONE);
    }
    // 13 waits for nothing and parks, which leaves it for the case that is resumed under a lock.
    ASSERT_EQ(spawn(13, [] { park(); }), OS_ERR_NONE);
    OSStart();
    // 10, 11 and 12 are bits 2, 3 and 4 of row 1: 0x04 + 0x08 + 0x10 = 0x1C.
    ASSERT_EQ(sem->OSEventTbl[1], 0x1Cu);

    // Again the defaults contradict the expected values, so a deletion that skips its hook fails.
    struct Seen {
        bool ints_enabled = true;
        INT8U lock = 0xEE;
        bool found = false;
        bool in_list = false;
        bool ready = true;
        bool waiting = true;
        INT8U task_ctr = 0xEE;
        OS_EVENT *event = nullptr;
        INT8U stat = 0xEE;
        INT8U stat_pend = 0xEE;
        INT16U dly = 0xEEEE;
        INT32U enters = 0;
        INT32U leaves = 0;
    };
    static Seen seen;
    // Counter values from just before each deletion. The hook subtracts them, so locking done
    // while a case is set up does not count.
    static INT32U enters0;
    static INT32U leaves0;
    // The values are only recorded here and are compared after OSTaskDel has returned.
    hooks().on_task_del = [](OS_TCB *ptcb) {
        seen.ints_enabled = OSSimIntEnabled() != 0u;
        seen.lock = OSLockNesting;
        seen.found = OSTCBPrioTbl[ptcb->OSTCBPrio] == ptcb;
        seen.in_list = false;
        for (const OS_TCB *t = OSTCBList; t != nullptr; t = t->OSTCBNext) {
            seen.in_list = seen.in_list || t == ptcb;
        }
        seen.ready = (OSRdyTbl[ptcb->OSTCBY] & ptcb->OSTCBBitX) != 0u;
        seen.waiting = (sem->OSEventTbl[ptcb->OSTCBY] & ptcb->OSTCBBitX) != 0u;
        seen.task_ctr = OSTaskCtr;
        seen.event = ptcb->OSTCBEventPtr;
        seen.stat = ptcb->OSTCBStat;
        seen.stat_pend = ptcb->OSTCBStatPend;
        seen.dly = ptcb->OSTCBDly;
        seen.enters = OSSimEnterCount() - enters0;
        seen.leaves = OSSimLeaveCount() - leaves0;
    };

    // The lock depths are none, nested, the largest an 8-bit counter can hold, and one with a
    // ready task. At 255 a plain increment inside the call would wrap to 0 and a later decrement
    // would not tell which level the caller had.
    const struct {
        INT8U prio;
        unsigned lock;
        bool ready_first; // made ready while the scheduler is locked
    } cases[] = {{10, 0, false}, {11, 3, false}, {12, 255, false}, {13, 1, true}};
    for (const auto &c : cases) {
        for (unsigned i = 0; i < c.lock; ++i) {
            OSSchedLock();
        }
        // Resuming 13 without the lock would let it run at once and park again. With the lock held
        // it becomes ready but stays off the processor, so OSTaskDel meets a task that is in the
        // ready list.
        if (c.ready_first) {
            ASSERT_EQ(OSTaskResume(c.prio), OS_ERR_NONE);
            ASSERT_NE(OSRdyTbl[1] & (1u << (c.prio & 7u)), 0u);
        }
        const INT8U ctr = OSTaskCtr;
        // Without this reset, values recorded for the previous case could satisfy the checks of
        // this one.
        seen = Seen{};
        enters0 = OSSimEnterCount();
        leaves0 = OSSimLeaveCount();
        ASSERT_EQ(OSTaskDel(c.prio), OS_ERR_NONE) << int(c.prio);
        EXPECT_FALSE(seen.ints_enabled) << int(c.prio);
        // The sequence up to the hook is enter, leave, enter. Two enters and one leave mean one
        // open window, with the second section still held while the hook runs.
        EXPECT_EQ(seen.enters, 2u) << "one window for pending interrupts; " << int(c.prio);
        EXPECT_EQ(seen.leaves, 1u) << int(c.prio);
        EXPECT_EQ(seen.lock, c.lock) << int(c.prio);
        EXPECT_TRUE(seen.found) << int(c.prio);
        EXPECT_TRUE(seen.in_list) << int(c.prio);
        EXPECT_FALSE(seen.ready) << int(c.prio);
        EXPECT_FALSE(seen.waiting) << int(c.prio);
        // The count still includes the task here and drops by one only after the hook, as the
        // check on OSTaskCtr below shows.
        EXPECT_EQ(seen.task_ctr, ctr) << int(c.prio);
        // The waiters keep their pointer to the semaphore, so a hook can tell what the task was
        // waiting for. 13 did not wait, so its pointer is null.
        EXPECT_EQ(seen.event, c.ready_first ? nullptr : sem) << int(c.prio);
        EXPECT_EQ(seen.stat, OS_STAT_RDY) << int(c.prio);
        EXPECT_EQ(seen.stat_pend, OS_STAT_PEND_OK) << int(c.prio);
        EXPECT_EQ(seen.dly, 0u) << int(c.prio);
        EXPECT_EQ(OSLockNesting, c.lock) << "the caller's lock changed; " << int(c.prio);
        EXPECT_EQ(OSTaskCtr, ctr - 1u) << int(c.prio);
        // Each lock taken above needs its own unlock; the next case counts its depth from 0.
        for (unsigned i = 0; i < c.lock; ++i) {
            OSSchedUnlock();
        }
        EXPECT_EQ(OSLockNesting, 0u);
    }
    // With all three waiters gone, the group bit of their row must be cleared as well, or a later
    // post would look for a waiter that is not there.
    EXPECT_EQ(sem->OSEventGrp, 0u);
    EXPECT_EQ(OSRdyTbl[1], 0u);
}

TEST_F(Task, DeleteStatisticsTaskIsAllowed) {
    EXPECT_EQ(OSTaskDel(OS_TASK_STAT_PRIO), OS_ERR_NONE);
    EXPECT_EQ(OSTCBList, OSTCBPrioTbl[OS_TASK_IDLE_PRIO]);
    // 63 is 7 * 8 + 7, so the idle task is bit 7 of row 7. The bit of 62, 0x40, is gone.
    EXPECT_EQ(OSRdyTbl[7], 0x80u);
    EXPECT_EQ(OSTaskCtr, 1u);
}

TEST_F(Task, DeleteSelfNeverRunsAgainAndARecreatedTaskStartsFromItsBeginning) {
    ASSERT_EQ(spawn(10,
                    [] {
                        note("10 first");
                        // The delay lets OSStart return first, so the deletion happens during a
                        // later tick and not during start-up.
                        OSTimeDly(1);
                        EXPECT_EQ(OSTaskDel(OS_PRIO_SELF), OS_ERR_NONE);
                        // Must not be reached: the call above does not return to a task that
                        // deletes itself. The log check would show this note.
                        note("10 after delete");
                    }),
              OS_ERR_NONE);
    OSStart();
    tick(3);
    EXPECT_EQ(run_log(), "10 first");
    EXPECT_EQ(OSTCBPrioTbl[10], nullptr);
    EXPECT_EQ(hooks().task_del, 1u);
    // The same priority is used again while the kernel runs. The new task outranks the host, so
    // its note is in the log as soon as spawn returns.
    ASSERT_EQ(spawn(10,
                    [] {
                        note("10 new");
                        park();
                    }),
              OS_ERR_NONE);
    EXPECT_EQ(run_log(), "10 first,10 new");
}

TEST_F(Task, DeleteOfAWaitingTaskTakesItOffTheWaitList) {
    static OS_EVENT *sem;
    sem = OSSemCreate(0);
    ASSERT_NE(sem, nullptr);
    for (INT8U prio : {INT8U{10}, INT8U{12}}) {
        ASSERT_EQ(spawn(prio,
                        [] {
                            INT8U err = 0xFF;
                            OSSemPend(sem, 0, &err);
                            note("woke");
                            park();
                        }),
                  OS_ERR_NONE);
    }
    OSStart();
    // 10 and 12 are bits 2 and 4 of row 1, so 0x04 + 0x10 = 0x14.
    ASSERT_EQ(sem->OSEventTbl[1], 0x14u);
    ASSERT_EQ(OSTaskDel(10), OS_ERR_NONE);
    EXPECT_EQ(sem->OSEventTbl[1], 0x10u);
    // A group bit stands for its whole row and may be cleared only when the last waiter of that
    // row leaves. Clearing it with 10 would hide 12 from a post.
    EXPECT_EQ(sem->OSEventGrp, 0x02u) << "12 still waits in the same row";
    ASSERT_EQ(OSTaskDel(12), OS_ERR_NONE);
    EXPECT_EQ(sem->OSEventTbl[1], 0u);
    EXPECT_EQ(sem->OSEventGrp, 0u);
    // With the wait list empty the post raises the count to 1. A stale entry would instead have
    // tried to wake a deleted task.
    EXPECT_EQ(OSSemPost(sem), OS_ERR_NONE);
    EXPECT_EQ(sem->OSEventCnt, 1u) << "nobody waits any more";
    EXPECT_EQ(run_log(), "");
}

// The request only marks the target, which polls for it and deletes itself after cleaning up. 10
// runs first and finds no request, then 20 asks and sleeps. On the next tick 10 sees the mark and
// deletes itself, and 20, waking on the same tick, finds it gone.
TEST_F(Task, DeleteRequestRoundTrip) {
    ASSERT_EQ(spawn(10,
                    [] {
                        // Asked with OS_PRIO_SELF, the service reports whether a request is
                        // pending and does not make one.
                        while (OSTaskDelReq(OS_PRIO_SELF) != OS_ERR_TASK_DEL_REQ) {
                            OSTimeDly(1);
                        }
                        note("10 cleans up");
                        OSTaskDel(OS_PRIO_SELF);
                    }),
              OS_ERR_NONE);
    ASSERT_EQ(spawn(20,
                    [] {
                        EXPECT_EQ(OSTaskDelReq(OS_PRIO_SELF), OS_ERR_NONE) << "nobody asked";
                        EXPECT_EQ(OSTaskDelReq(10), OS_ERR_NONE);
                        EXPECT_EQ(OSTCBPrioTbl[10]->OSTCBDelReq, OS_ERR_TASK_DEL_REQ);
                        // Repeating the request doubles as a probe: it returns OS_ERR_NONE while
                        // 10 exists and OS_ERR_TASK_NOT_EXIST once it is deleted.
                        while (OSTaskDelReq(10) != OS_ERR_TASK_NOT_EXIST) {
                            OSTimeDly(1);
                        }
                        note("20 sees 10 gone");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    tick(3);
    EXPECT_EQ(run_log(), "10 cleans up,20 sees 10 gone");
}

TEST_F(Task, DeleteRequestRefusals) {
    reserve(20);
    // The idle task may not even be asked, and a reserved priority is told apart from an empty
    // one, as in OSTaskDel.
    const struct {
        INT8U prio;
        INT8U expected;
    } cases[] = {{63, OS_ERR_TASK_DEL_IDLE},
                 {64, OS_ERR_PRIO_INVALID},
                 {30, OS_ERR_TASK_NOT_EXIST},
                 {20, OS_ERR_TASK_DEL_RESERVED}};
    for (const auto &c : cases) {
        const KernelSnapshot before = KernelSnapshot::take();
        EXPECT_EQ(OSTaskDelReq(c.prio), c.expected) << int(c.prio);
        EXPECT_EQ(diff(before, KernelSnapshot::take()), "") << int(c.prio);
    }
}

TEST_F(Task, SuspendAndResumeChecksInOrder) {
    reserve(20);
    ASSERT_EQ(spawn(10, [] { park(); }), OS_ERR_NONE);
    OSStart(); // 10 is suspended now (park)
    using Service = INT8U (*)(INT8U);
    // The two services answer the same fault with different codes. For 63 suspend names the idle
    // task while resume calls the priority invalid, and resume refuses OS_PRIO_SELF too. An empty
    // priority gets a code specific to the service, a reserved one OS_ERR_TASK_NOT_EXIST. The
    // statistics task exists but is not suspended.
    const struct {
        Service service;
        const char *name;
        INT8U prio;
        INT8U expected;
    } cases[] = {
        {OSTaskSuspend, "suspend", 63, OS_ERR_TASK_SUSPEND_IDLE},
        {OSTaskSuspend, "suspend", 64, OS_ERR_PRIO_INVALID},
        {OSTaskSuspend, "suspend", 30, OS_ERR_TASK_SUSPEND_PRIO},
        {OSTaskSuspend, "suspend", 20, OS_ERR_TASK_NOT_EXIST},
        {OSTaskResume, "resume", 63, OS_ERR_PRIO_INVALID},
        {OSTaskResume, "resume", OS_PRIO_SELF, OS_ERR_PRIO_INVALID},
        {OSTaskResume, "resume", 30, OS_ERR_TASK_RESUME_PRIO},
        {OSTaskResume, "resume", 20, OS_ERR_TASK_NOT_EXIST},
        {OSTaskResume, "resume", OS_TASK_STAT_PRIO, OS_ERR_TASK_NOT_SUSPENDED},
    };
    for (const auto &c : cases) {
        const KernelSnapshot before = KernelSnapshot::take();
        EXPECT_EQ(c.service(c.prio), c.expected) << c.name << " " << int(c.prio);
        EXPECT_EQ(diff(before, KernelSnapshot::take()), "") << c.name << " " << int(c.prio);
    }
}

// Suspension is a state and not a counter: two suspends are undone by one resume.
TEST_F(Task, SuspendIsNotCounted) {
    ASSERT_EQ(spawn(10,
                    [] {
                        note(10);
                        OSTimeDly(1);
                        note(10);
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    // 10 is inside its delay of one tick, so it is now held back by the delay and by the
    // suspension at once.
    ASSERT_EQ(OSTaskSuspend(10), OS_ERR_NONE);
    ASSERT_EQ(OSTaskSuspend(10), OS_ERR_NONE);
    tick(2);
    EXPECT_EQ(run_log(), "10") << "a suspended task ran when its delay ended";
    // The delay ran out while the task was suspended, so the resume below has nothing left to wait
    // for.
    EXPECT_EQ(OSTCBPrioTbl[10]->OSTCBDly, 0u);
    EXPECT_EQ(OSTaskResume(10), OS_ERR_NONE); // runs at once (host acts as the idle task)
    EXPECT_EQ(run_log(), "10,10");
}

// Resume lifts only the suspension. A task becomes ready only when no delay and no wait remains
// either.
TEST_F(Task, ResumeLeavesADelayedOrWaitingTaskNotReady) {
    static OS_EVENT *sem;
    sem = OSSemCreate(0);
    ASSERT_EQ(spawn(10,
                    [] {
                        OSTimeDly(3);
                        note("10");
                        park();
                    }),
              OS_ERR_NONE);
    ASSERT_EQ(spawn(11,
                    [] {
                        INT8U err = 0xFF;
                        OSSemPend(sem, 0, &err);
                        note("11");
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    ASSERT_EQ(OSTaskSuspend(10), OS_ERR_NONE);
    ASSERT_EQ(OSTaskSuspend(11), OS_ERR_NONE);
    EXPECT_EQ(OSTaskResume(10), OS_ERR_NONE);
    EXPECT_EQ(OSTaskResume(11), OS_ERR_NONE);
    // A plain delay has no state bit of its own; it lives in OSTCBDly. So 10 reads OS_STAT_RDY
    // here although it is not in the ready table.
    EXPECT_EQ(OSTCBPrioTbl[10]->OSTCBStat, OS_STAT_RDY);
    EXPECT_EQ(OSTCBPrioTbl[11]->OSTCBStat, OS_STAT_SEM);
    EXPECT_EQ(OSRdyTbl[1], 0u);
    // Two of the three ticks: the delay was neither restarted nor cut short by suspend and resume.
    tick(2);
    EXPECT_EQ(run_log(), "");
    tick(1);
    EXPECT_EQ(run_log(), "10");
    EXPECT_EQ(OSSemPost(sem), OS_ERR_NONE);
    EXPECT_EQ(run_log(), "10,11");
}

// By OS_PRIO_SELF or by its own number: either way the caller stops at once.
TEST_F(Task, SuspendSelfSwitchesAway) {
    ASSERT_EQ(spawn(10,
                    [] {
                        note("10 a");
                        EXPECT_EQ(OSTaskSuspend(OS_PRIO_SELF), OS_ERR_NONE);
                        note("10 b");
                        EXPECT_EQ(OSTaskSuspend(10), OS_ERR_NONE);
                        note("10 c");
                        park();
                    }),
              OS_ERR_NONE);
    ASSERT_EQ(spawn(20,
                    [] {
                        // Each resume makes 10 preempt this task inside the call. The loop goes on
                        // only after 10 has suspended itself again, which gives the alternating
                        // log.
                        for (int i = 0; i < 2; ++i) {
                            note(20);
                            EXPECT_EQ(OSTaskResume(10), OS_ERR_NONE);
                        }
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "10 a,20,10 b,20,10 c");
}

// The idle task must stay ready: its own hook can neither suspend nor
// delete it through OS_PRIO_SELF.
TEST_F(Task, IdleTaskCannotSuspendOrDeleteItself) {
    static INT8U suspend_err;
    static INT8U del_err;
    // A value that is not expected as an error code here, so a hook that does not run is noticed.
    suspend_err = del_err = 0xEE;
    // The hook runs as part of the idle task, so OS_PRIO_SELF stands for 63 and both refusals must
    // be found after that translation.
    hooks().on_task_idle = [] {
        suspend_err = OSTaskSuspend(OS_PRIO_SELF);
        del_err = OSTaskDel(OS_PRIO_SELF);
    };
    OSStart();
    OSSimIdle(1);
    EXPECT_EQ(suspend_err, OS_ERR_TASK_SUSPEND_IDLE);
    EXPECT_EQ(del_err, OS_ERR_TASK_DEL_IDLE);
    // If the idle bit were lost, the scheduler would have no ready task to fall back on when all
    // others wait.
    EXPECT_EQ(OSRdyTbl[7] & 0x80u, 0x80u);
    EXPECT_EQ(OSTCBPrioTbl[63]->OSTCBStat, OS_STAT_RDY);
}

TEST_F(Task, NameLengthLimits) {
    ASSERT_EQ(spawn(10, [] { park(); }), OS_ERR_NONE);
    // Fifteen characters are the longest name accepted. 256 and 271 matter because a length kept
    // in 8 bits would wrap to 0 and 15, which both look acceptable; 255 is the largest value that
    // does not wrap.
    const struct {
        size_t len;
        INT8U expected;
    } cases[] = {{0, OS_ERR_NONE},
                 {1, OS_ERR_NONE},
                 {15, OS_ERR_NONE},
                 {16, OS_ERR_TASK_NAME_TOO_LONG},
                 {255, OS_ERR_TASK_NAME_TOO_LONG},
                 {256, OS_ERR_TASK_NAME_TOO_LONG},
                 {271, OS_ERR_TASK_NAME_TOO_LONG},
                 {600, OS_ERR_TASK_NAME_TOO_LONG}};
    for (const auto &c : cases) {
        // Each round first stores a known name, so a refused call can be shown to leave it in
        // place and not truncate the new one.
        Text old("old");
        INT8U err = 0xEE;
        OSTaskNameSet(10, old.data(), &err);
        ASSERT_EQ(err, OS_ERR_NONE);
        const std::string text(c.len, 'x');
        Text name(text);
        err = 0xEE;
        OSTaskNameSet(10, name.data(), &err);
        EXPECT_EQ(err, c.expected) << "length " << c.len;
        INT8U buf[OS_TASK_NAME_SIZE];
        err = 0xEE;
        const INT8U len = OSTaskNameGet(10, buf, &err);
        EXPECT_EQ(err, OS_ERR_NONE);
        const std::string stored = c.expected == OS_ERR_NONE ? text : "old";
        EXPECT_EQ(str(buf), stored) << "length " << c.len;
        EXPECT_EQ(len, stored.size());
    }
}

TEST_F(Task, NameServicesCheckInOrder) {
    reserve(20);
    INT8U buf[OS_TASK_NAME_SIZE];
    Text name("n");
    // The order is range, null name, existence: 64 with a null name reports the range, and 30 with
    // a null name reports the pointer.
    const struct {
        INT8U prio;
        bool null_name;
        INT8U expected;
    } cases[] = {{64, true, OS_ERR_PRIO_INVALID},
                 {30, true, OS_ERR_PNAME_NULL},
                 {30, false, OS_ERR_TASK_NOT_EXIST},
                 {20, false, OS_ERR_TASK_NOT_EXIST},
                 {63, false, OS_ERR_NONE}};
    for (const auto &c : cases) {
        INT8U err = 0xEE;
        // Only 63 succeeds, and 11 is the length of the name it has at this point. The get must
        // come before the set below, which replaces that name by one character.
        EXPECT_EQ(OSTaskNameGet(c.prio, c.null_name ? nullptr : buf, &err),
                  c.expected == OS_ERR_NONE ? 11u : 0u);
        EXPECT_EQ(err, c.expected) << "get " << int(c.prio);
        const KernelSnapshot before = KernelSnapshot::take();
        err = 0xEE;
        OSTaskNameSet(c.prio, c.null_name ? nullptr : name.data(), &err);
        EXPECT_EQ(err, c.expected) << "set " << int(c.prio);
        // A successful set changes the block on purpose, so only refused calls must leave the
        // snapshot equal.
        if (c.expected != OS_ERR_NONE) {
            EXPECT_EQ(diff(before, KernelSnapshot::take()), "");
        }
    }
    // A null err: nothing at all, whatever else is wrong or right.
    const KernelSnapshot before = KernelSnapshot::take();
    EXPECT_EQ(OSTaskNameGet(63, buf, nullptr), 0u);
    OSTaskNameSet(63, name.data(), nullptr);
    OSTaskNameSet(64, nullptr, nullptr);
    EXPECT_EQ(diff(before, KernelSnapshot::take()), "");
}

TEST_F(Task, NameOfSelf) {
    ASSERT_EQ(spawn(10,
                    [] {
                        Text name("me");
                        INT8U err = 0xEE;
                        // OS_PRIO_SELF stands for 10 here; the host reads the name back from that
                        // block once the task has parked.
                        OSTaskNameSet(OS_PRIO_SELF, name.data(), &err);
                        EXPECT_EQ(err, OS_ERR_NONE);
                        park();
                    }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(str(OSTCBPrioTbl[10]->OSTCBTaskName), "me");
}

TEST_F(Task, QueryCopiesTheBlockAndDistinguishesFreeFromReserved) {
    reserve(20);
    ASSERT_EQ(spawn(10, [] { park(); }), OS_ERR_NONE);
    OS_TCB copy;
    // The fill makes a byte that the query did not copy stand out in the comparison, which covers
    // the whole block including any padding.
    std::memset(&copy, 0xCC, sizeof copy);
    ASSERT_EQ(OSTaskQuery(10, &copy), OS_ERR_NONE);
    EXPECT_EQ(std::memcmp(&copy, OSTCBPrioTbl[10], sizeof copy), 0);
    EXPECT_EQ(OSTaskQuery(64, &copy), OS_ERR_PRIO_INVALID);
    // The range is checked before the pointer, so this is not OS_ERR_PDATA_NULL.
    EXPECT_EQ(OSTaskQuery(64, nullptr), OS_ERR_PRIO_INVALID);
    EXPECT_EQ(OSTaskQuery(10, nullptr), OS_ERR_PDATA_NULL);
    // Here an empty priority gives OS_ERR_PRIO, and OS_ERR_TASK_NOT_EXIST is kept for a reserved
    // one.
    EXPECT_EQ(OSTaskQuery(30, &copy), OS_ERR_PRIO);
    EXPECT_EQ(OSTaskQuery(20, &copy), OS_ERR_TASK_NOT_EXIST);
}

} // namespace
