// Event flag groups: the condition table, consumption by the waiter, the
// wait list of stack nodes, and the group pool.
#include <ostream>
#include <vector>

#include "sync_util.h"

using namespace orvalk_test;
using sync_test::changes_of;
using sync_test::kUnset;

namespace {

// Runs each scenario against a freshly initialised kernel: make creates a group, waiter spawns
// tasks that pend on it, and OSStart lets them run until they block. The test body then posts,
// ticks or deletes from outside any task, and the waiters that become ready run before that call
// returns. Outcomes are read from the run log, where each waiter writes one entry when its pend
// ends, and from the group's own fields. The wait list stays empty until OSStart, because the
// pends run only then.
class FlagTest : public KernelTest {
  protected:
    // Uses EXPECT_EQ because the fatal ASSERT macros work only in functions returning void. A
    // refused create is therefore recorded as a failure and the test carries on with whatever
    // pointer came back.
    OS_FLAG_GRP *make(OS_FLAGS flags) {
        INT8U err = kUnset;
        OS_FLAG_GRP *g = OSFlagCreate(flags, &err);
        EXPECT_EQ(err, OS_ERR_NONE);
        return g;
    }
    // A task that pends once and notes "prio:ready-set-in-hex:err".
    static void waiter(OS_FLAG_GRP *g, INT8U prio, OS_FLAGS want, INT8U type, INT16U timeout = 0u) {
        // Captures by value because the body runs after waiter has returned. A pend by task 10
        // that ends with bit 0 ready and no error logs "10:1:0".
        spawn(prio, [=] {
            INT8U err = kUnset;
            const OS_FLAGS got = OSFlagPend(g, want, type, timeout, &err);
            note(std::to_string(prio) + ":" + hex(got) + ":" + std::to_string(err));
            park();
        });
    }
    // Gives lower-case digits with no prefix or padding, so 0x30 reads "30" and an empty set "0".
    // The expected logs rely on that form.
    static std::string hex(OS_FLAGS f) {
        char buf[16];
        snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(f));
        return buf;
    }
    // Counts the nodes linked from the group. It is meaningful only while the group is in use:
    // once freed, OSFlagWaitList links the free groups instead, and those are not nodes.
    static unsigned waiters(const OS_FLAG_GRP *g) {
        unsigned n = 0;
        for (auto *p = static_cast<const OS_FLAG_NODE *>(g->OSFlagWaitList); p != nullptr;
             p = static_cast<const OS_FLAG_NODE *>(p->OSFlagNodeNext)) {
            ++n;
        }
        return n;
    }
};

// ---- The condition table, through accept ----------------------------------

struct AcceptCase {
    // result holds the wanted bits that are in the asked-for state, even when the condition as a
    // whole fails: group 0x07 with want 0x0F gives 0x07 together with OS_ERR_FLAG_NOT_RDY.
    OS_FLAGS group, want;
    INT8U type;
    OS_FLAGS result;
    INT8U err;
    OS_FLAGS after; // the group after the call
};
// std::hex stays in force on the stream, so the type is printed in hex as well. The cast keeps the
// one-byte type from being printed as a character.
inline std::ostream &operator<<(std::ostream &os, const AcceptCase &c) {
    return os << "group" << std::hex << c.group << "_want" << c.want << "_type"
              << static_cast<unsigned>(c.type);
}

class FlagAccept : public FlagTest, public ::testing::WithParamInterface<AcceptCase> {};

// Accept does not wait, so the test body can call it directly without starting the kernel. The
// last check separates consuming from merely testing: the group may change only when the call
// succeeds and the consume bit was given.
TEST_P(FlagAccept, ReadySetErrorAndConsumption) {
    const AcceptCase c = GetParam();
    OS_FLAG_GRP *g = make(c.group);
    INT8U err = kUnset;
    EXPECT_EQ(OSFlagAccept(g, c.want, c.type, &err), c.result);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(g->OSFlagFlags, c.after);
}

constexpr INT8U kC = OS_FLAG_CONSUME;
// Consuming undoes the awaited state. Group 0x13 with want 0x0F for "set any" matches 0x03 and
// clears just those bits, leaving 0x10. Group 0xF0 with want 0x0F for "clear all" finds all four
// bits clear and sets them, giving 0xFF. With 0xF1, bit 0 is still set, so the result is the
// partial 0x0E and the group keeps its value despite the consume bit.
INSTANTIATE_TEST_SUITE_P(
    Conditions, FlagAccept,
    ::testing::Values(
        AcceptCase{0x0F, 0x0F, OS_FLAG_WAIT_SET_ALL, 0x0F, OS_ERR_NONE, 0x0F},
        AcceptCase{0x0F, 0x0F, OS_FLAG_WAIT_SET_ALL | kC, 0x0F, OS_ERR_NONE, 0x00},
        AcceptCase{0x07, 0x0F, OS_FLAG_WAIT_SET_ALL | kC, 0x07, OS_ERR_FLAG_NOT_RDY, 0x07},
        AcceptCase{0x13, 0x0F, OS_FLAG_WAIT_SET_ANY | kC, 0x03, OS_ERR_NONE, 0x10},
        AcceptCase{0x10, 0x0F, OS_FLAG_WAIT_SET_ANY, 0x00, OS_ERR_FLAG_NOT_RDY, 0x10},
        AcceptCase{0xF0, 0x0F, OS_FLAG_WAIT_CLR_ALL | kC, 0x0F, OS_ERR_NONE, 0xFF},
        AcceptCase{0xF1, 0x0F, OS_FLAG_WAIT_CLR_ALL | kC, 0x0E, OS_ERR_FLAG_NOT_RDY, 0xF1},
        AcceptCase{0x0E, 0x0F, OS_FLAG_WAIT_CLR_ANY | kC, 0x01, OS_ERR_NONE, 0x0F},
        AcceptCase{0x0F, 0x0F, OS_FLAG_WAIT_CLR_ANY, 0x00, OS_ERR_FLAG_NOT_RDY, 0x0F},
        // No bits requested: the ALL types hold at once, the ANY types never.
        AcceptCase{0xAA, 0x00, OS_FLAG_WAIT_SET_ALL, 0x00, OS_ERR_NONE, 0xAA},
        AcceptCase{0xAA, 0x00, OS_FLAG_WAIT_CLR_ALL | kC, 0x00, OS_ERR_NONE, 0xAA},
        AcceptCase{0xAA, 0x00, OS_FLAG_WAIT_SET_ANY, 0x00, OS_ERR_FLAG_NOT_RDY, 0xAA},
        AcceptCase{0xAA, 0x00, OS_FLAG_WAIT_CLR_ANY, 0x00, OS_ERR_FLAG_NOT_RDY, 0xAA},
        // Bad wait types, also with the consume bit.
        AcceptCase{0xFF, 0x01, 4, 0x00, OS_ERR_FLAG_WAIT_TYPE, 0xFF},
        AcceptCase{0xFF, 0x01, 4 | kC, 0x00, OS_ERR_FLAG_WAIT_TYPE, 0xFF},
        AcceptCase{0xFF, 0x01, 0x7F, 0x00, OS_ERR_FLAG_WAIT_TYPE, 0xFF}));

// ---- Pend and post --------------------------------------------------------

TEST_F(FlagTest, SatisfiedPendReturnsAtOnceAndRecordsTheReadySet) {
    OS_FLAG_GRP *g = make(0x06);
    OS_FLAGS rdy = 0;
    // Capturing by reference works because g and rdy live until the test ends, and the task does
    // not use them again after it parks.
    spawn(10, [&] {
        INT8U err = kUnset;
        // Bits 1 and 2 of the wanted 0x0E are already set, so the pend returns 0x06 without
        // blocking. Only those matched bits are consumed, which empties the group.
        const OS_FLAGS got = OSFlagPend(g, 0x0E, OS_FLAG_WAIT_SET_ANY | OS_FLAG_CONSUME, 0u, &err);
        note(hex(got) + ":" + std::to_string(err));
        // Asked from inside the task that pended, since the ready set is recorded per task.
        rdy = OSFlagPendGetFlagsRdy();
        park();
    });
    OSStart();
    EXPECT_EQ(run_log(), "6:0");
    EXPECT_EQ(rdy, 0x06u);
    EXPECT_EQ(g->OSFlagFlags, 0u);
}

// Shows that a post judges all waiters against the same flags before any of them consumes. Tasks
// 10 and 11 both want bit 0 and both get it, although the first to run clears it.
TEST_F(FlagTest, OnePostReadiesEverySatisfiedWaiterAndEachConsumesWhenItRuns) {
    OS_FLAG_GRP *g = make(0);
    waiter(g, 10, 0x01, OS_FLAG_WAIT_SET_ANY | OS_FLAG_CONSUME);
    waiter(g, 11, 0x01, OS_FLAG_WAIT_SET_ALL | OS_FLAG_CONSUME);
    waiter(g, 12, 0x03, OS_FLAG_WAIT_SET_ALL); // not satisfied by bit 0 alone
    OSStart();
    INT8U err = kUnset;
    // Posting 0x05 sets bits 0 and 2. The two consumers take bit 0 before the call returns, so the
    // value read back is 0x04. Task 12 wants both bits of 0x03 and stays listed.
    EXPECT_EQ(OSFlagPost(g, 0x05, OS_FLAG_SET, &err), 0x04u);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(run_log(), "10:1:0,11:1:0");
    EXPECT_EQ(waiters(g), 1u);
    // The group goes from 0x04 to 0x07, which satisfies task 12. It waits without the consume bit,
    // so all three bits remain.
    EXPECT_EQ(OSFlagPost(g, 0x03, OS_FLAG_SET, &err), 0x07u);
    EXPECT_EQ(run_log(), "10:1:0,11:1:0,12:3:0");
    EXPECT_EQ(g->OSFlagWaitList, nullptr);
}

// The post's result is read after the switch: a more urgent consumer has
// already taken its bits, a non-consuming one leaves them.
struct PostValueCase {
    INT8U consumer_type;
    OS_FLAGS expected;
};
inline std::ostream &operator<<(std::ostream &os, const PostValueCase &c) {
    return os << "type" << static_cast<unsigned>(c.consumer_type);
}

class FlagPostValue : public FlagTest, public ::testing::WithParamInterface<PostValueCase> {};

// Task 10 is more urgent than the posting task 30, so it runs inside OSFlagPost. The post makes
// the group 0x10 | 0x02 = 0x12; a consuming waiter takes 0x02 back out and the poster reads 0x10,
// while a plain one leaves 0x12.
TEST_P(FlagPostValue, PostReturnsTheBitsAfterTheWaiterRan) {
    OS_FLAG_GRP *g = make(0x10);
    waiter(g, 10, 0x02, GetParam().consumer_type);
    // The start value differs from both expected results, so a post whose result was not stored
    // cannot pass.
    OS_FLAGS post = 0xDEAD;
    spawn(30, [&] {
        INT8U err = kUnset;
        post = OSFlagPost(g, 0x02, OS_FLAG_SET, &err);
        note("poster");
        park();
    });
    OSStart();
    EXPECT_EQ(run_log(), "10:2:0,poster");
    EXPECT_EQ(post, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Consumers, FlagPostValue,
                         ::testing::Values(PostValueCase{OS_FLAG_WAIT_SET_ALL | OS_FLAG_CONSUME, 0x10},
                                           PostValueCase{OS_FLAG_WAIT_SET_ALL, 0x12}));

TEST_F(FlagTest, ClearTypesWaitForClearedBitsAndConsumeBySettingThem) {
    OS_FLAG_GRP *g = make(0xFF);
    waiter(g, 10, 0x30, OS_FLAG_WAIT_CLR_ALL | OS_FLAG_CONSUME);
    OSStart();
    INT8U err = kUnset;
    // Clearing 0x10 turns 0xFF into 0xEF. Bit 0x20 of the wanted 0x30 is still set, so the "clear
    // all" wait goes on and the log stays empty.
    EXPECT_EQ(OSFlagPost(g, 0x10, OS_FLAG_CLR, &err), 0xEFu);
    EXPECT_EQ(run_log(), "");
    // Clearing 0x21 turns 0xEF into 0xCE, which has both wanted bits clear. The waiter runs before
    // the call returns and sets 0x30 again, giving 0xFE; bit 0 was not part of its wait and stays
    // clear.
    EXPECT_EQ(OSFlagPost(g, 0x21, OS_FLAG_CLR, &err), 0xFEu) << "0x30 set again by the waiter";
    EXPECT_EQ(run_log(), "10:30:0");
}

// Each task waits for a bit of its own, so every post removes one chosen node: first the middle
// one, then the head, then the last one left. The links are checked in both directions after the
// first two removals.
TEST_F(FlagTest, UnlinkingAMiddleNodeKeepsTheRestOfTheList) {
    OS_FLAG_GRP *g = make(0);
    waiter(g, 10, 0x1, OS_FLAG_WAIT_SET_ANY);
    waiter(g, 11, 0x2, OS_FLAG_WAIT_SET_ANY);
    waiter(g, 12, 0x4, OS_FLAG_WAIT_SET_ANY);
    OSStart();
    // Newest first: 12, 11, 10.
    auto *head = static_cast<OS_FLAG_NODE *>(g->OSFlagWaitList);
    // Fatal on purpose: the lines below follow links from head, which must be the node of task 12.
    // That node stays valid as long as task 12 is still blocked in its pend.
    ASSERT_EQ(head->OSFlagNodeTCB, OSTCBPrioTbl[12]);
    INT8U err = kUnset;
    OSFlagPost(g, 0x2, OS_FLAG_SET, &err);
    ASSERT_EQ(waiters(g), 2u);
    auto *second = static_cast<OS_FLAG_NODE *>(head->OSFlagNodeNext);
    EXPECT_EQ(second->OSFlagNodeTCB, OSTCBPrioTbl[10]);
    EXPECT_EQ(second->OSFlagNodePrev, head);
    // The task's own pointer to its node has to be dropped too, because the node does not outlive
    // the pend.
    EXPECT_EQ(OSTCBPrioTbl[11]->OSTCBFlagNode, nullptr);
    // This ends the wait that head belongs to, so head must not be followed from here on. Only
    // second, owned by the still waiting task 10, is used below.
    OSFlagPost(g, 0x4, OS_FLAG_SET, &err);
    EXPECT_EQ(g->OSFlagWaitList, second);
    EXPECT_EQ(second->OSFlagNodePrev, nullptr);
    OSFlagPost(g, 0x1, OS_FLAG_SET, &err);
    EXPECT_EQ(run_log(), "11:2:0,12:4:0,10:1:0");
    EXPECT_EQ(g->OSFlagWaitList, nullptr);
}

// The log order follows the expiry times, not the priorities: task 11 gives up at tick 2 and task
// 10 at tick 3. Both return no flags and error 10, the timeout code.
TEST_F(FlagTest, TimeoutUnlinksTheNodeAndReturnsZero) {
    OS_FLAG_GRP *g = make(0);
    waiter(g, 10, 0x1, OS_FLAG_WAIT_SET_ANY, 3u);
    waiter(g, 11, 0x0, OS_FLAG_WAIT_SET_ANY, 2u); // never satisfiable
    OSStart();
    tick(3);
    EXPECT_EQ(run_log(), "11:0:10,10:0:10");
    EXPECT_EQ(g->OSFlagWaitList, nullptr);
    EXPECT_EQ(OSTCBPrioTbl[10]->OSTCBFlagNode, nullptr);
}

// The tick and the post share one interrupt, so the post arrives when the wait of task 10 has
// expired but the task has not yet run.
TEST_F(FlagTest, PostBetweenTimeoutAndRunTurnsTheWaitIntoSuccess) {
    OS_FLAG_GRP *g = make(0);
    waiter(g, 10, 0x1, OS_FLAG_WAIT_SET_ALL | OS_FLAG_CONSUME, 1u);
    OSStart();
    sync_test::tick_then([&] {
        INT8U err = kUnset;
        // The tick only makes the task ready; its node is not yet unlinked. That is why the post
        // can still find the waiter, hand it bit 0 and replace the timeout with success.
        EXPECT_EQ(waiters(g), 1u) << "timed out but still listed";
        OSFlagPost(g, 0x1, OS_FLAG_SET, &err);
    });
    EXPECT_EQ(run_log(), "10:1:0");
    EXPECT_EQ(g->OSFlagFlags, 0u);
}

// The task is held by two conditions, the flag wait and the suspension. The post lifts only the
// first.
TEST_F(FlagTest, SuspendedWaiterIsServedButRunsOnlyWhenResumed) {
    OS_FLAG_GRP *g = make(0);
    waiter(g, 10, 0x8, OS_FLAG_WAIT_SET_ANY);
    OSStart();
    OSTaskSuspend(10);
    INT8U err = kUnset;
    OSFlagPost(g, 0x8, OS_FLAG_SET, &err);
    EXPECT_EQ(g->OSFlagWaitList, nullptr);
    // The ready set is already stored in the TCB while the task cannot run. After the resume, the
    // pend reports this stored 0x8.
    EXPECT_EQ(OSTCBPrioTbl[10]->OSTCBFlagsRdy, 0x8u);
    EXPECT_EQ(run_log(), "");
    OSTaskResume(10);
    EXPECT_EQ(run_log(), "10:8:0");
}

TEST_F(FlagTest, DeletingAWaitingTaskUnlinksItsNode) {
    OS_FLAG_GRP *g = make(0);
    waiter(g, 10, 0x1, OS_FLAG_WAIT_SET_ANY);
    waiter(g, 11, 0x1, OS_FLAG_WAIT_SET_ANY);
    OSStart();
    // Task 11 pended last, so its node is the list head, and the node lies on the stack of the
    // task being deleted. If it stayed linked, the post below would walk into memory that no
    // longer belongs to a wait.
    ASSERT_EQ(OSTaskDel(11), OS_ERR_NONE);
    EXPECT_EQ(waiters(g), 1u);
    INT8U err = kUnset;
    OSFlagPost(g, 0x1, OS_FLAG_SET, &err);
    EXPECT_EQ(run_log(), "10:1:0");
}

// ---- Delete and the pool --------------------------------------------------

TEST_F(FlagTest, DeleteAlwaysEndsEveryWaitWithZeroAndFreesTheGroup) {
    OS_FLAG_GRP *g = make(0);
    waiter(g, 10, 0x1, OS_FLAG_WAIT_SET_ALL | OS_FLAG_CONSUME);
    // With no bits requested, a "clear any" wait cannot be satisfied, so this task is sure to be
    // still waiting when the group is deleted.
    waiter(g, 11, 0x0, OS_FLAG_WAIT_CLR_ANY);
    OSStart();
    INT8U err = kUnset;
    // While tasks wait, OS_DEL_NO_PEND is refused: it hands the group pointer back, and the
    // snapshots taken around the call must match. The forced delete below returns null instead.
    EXPECT_EQ(changes_of([&] { EXPECT_EQ(OSFlagDel(g, OS_DEL_NO_PEND, &err), g); }), "");
    EXPECT_EQ(err, OS_ERR_TASK_WAITING);
    EXPECT_EQ(OSFlagDel(g, OS_DEL_ALWAYS, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_NONE);
    // Both waits end with error 0, the same code as success. The empty ready set is what tells
    // these waiters that the group did not deliver their bits.
    EXPECT_EQ(run_log(), "10:0:0,11:0:0");
    EXPECT_EQ(g->OSFlagType, OS_EVENT_TYPE_UNUSED);
    EXPECT_EQ(OSFlagFreeList, g);
    EXPECT_EQ(OSFlagQuery(g, &err), 0u);
    EXPECT_EQ(err, OS_ERR_EVENT_TYPE);
}

TEST_F(FlagTest, The33rdGroupIsRefusedAndAFreedGroupIsReusedFirst) {
    // Takes every group of the pool, which a fresh kernel hands out in table order. The free list
    // is then empty, and the link checks below depend on that.
    for (unsigned i = 0; i < OS_MAX_FLAGS; ++i) {
        ASSERT_EQ(make(i), &OSFlagTbl[i]);
    }
    INT8U err = kUnset;
    EXPECT_EQ(OSFlagCreate(0, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_FLAG_GRP_DEPLETED);
    EXPECT_EQ(OSFlagDel(&OSFlagTbl[3], OS_DEL_NO_PEND, &err), nullptr);
    EXPECT_EQ(OSFlagTbl[3].OSFlagFlags, 0u) << "a freed group keeps no bits";
    // A free group uses OSFlagWaitList as its link to the next free group. The pool was exhausted
    // before this delete, so group 3 has no successor.
    EXPECT_EQ(OSFlagTbl[3].OSFlagWaitList, nullptr) << "it was the only free group";
    EXPECT_EQ(OSFlagDel(&OSFlagTbl[7], OS_DEL_NO_PEND, &err), nullptr);
    EXPECT_EQ(OSFlagTbl[7].OSFlagWaitList, &OSFlagTbl[3]) << "pushed on the head";
    // The free list works as a stack: group 7 was freed last, so it is handed out before group 3,
    // and it starts with the new bits only.
    EXPECT_EQ(OSFlagCreate(0x55, &err), &OSFlagTbl[7]);
    EXPECT_EQ(OSFlagQuery(&OSFlagTbl[7], &err), 0x55u);
}

TEST_F(FlagTest, NamesUpToFifteenCharactersAreKept) {
    OS_FLAG_GRP *g = make(0);
    INT8U buf[OS_FLAG_NAME_SIZE] = {};
    INT8U err = kUnset;
    // A group that was never named reports "?" with length 1.
    EXPECT_EQ(OSFlagNameGet(g, buf, &err), 1u);
    EXPECT_EQ(str(buf), "?");
    Text fifteen("abcdefghijklmno");
    OSFlagNameSet(g, fifteen.data(), &err);
    EXPECT_EQ(err, OS_ERR_NONE);
    // The first string has 16 characters, one more than fits; the second is far beyond the limit.
    // Both must be refused without touching the stored 15-character name, as the read after the
    // loop confirms.
    for (const char *too_long : {"abcdefghijklmnop", "a name far longer than any field could ever hold"}) {
        Text t(too_long);
        OSFlagNameSet(g, t.data(), &err);
        EXPECT_EQ(err, OS_ERR_FLAG_NAME_TOO_LONG) << too_long;
    }
    EXPECT_EQ(OSFlagNameGet(g, buf, &err), 15u);
    EXPECT_EQ(str(buf), "abcdefghijklmno");
    OSFlagDel(g, OS_DEL_NO_PEND, &err);
    // Deleting puts the name back to "?". The field is read directly because OSFlagNameGet refuses
    // an unused group.
    EXPECT_EQ(str(g->OSFlagName), "?");
}

// ---- Which calls schedule --------------------------------------------------

using FlagSched = sync_test::SchedCase<OS_FLAG_GRP *>;
class FlagSchedules : public FlagTest, public ::testing::WithParamInterface<FlagSched> {};

// Each row becomes a test of its own because expect_sched starts the kernel itself and may do so
// only once per test.
TEST_P(FlagSchedules, OnlyCallsThatReadyATaskSchedule) { sync_test::expect_sched(GetParam()); }

// Does the work of FlagTest::make for the table below, whose setup functions are called without a
// fixture object.
OS_FLAG_GRP *group_of(OS_FLAGS flags) {
    INT8U err = kUnset;
    OS_FLAG_GRP *g = OSFlagCreate(flags, &err);
    EXPECT_EQ(err, OS_ERR_NONE);
    return g;
}
// Task 20 waits for bit 0 to be set, task 21 for bit 1.
OS_FLAG_GRP *group_with_waiters() {
    OS_FLAG_GRP *g = group_of(0);
    // Both priorities are more urgent than task 30, which runs the setup, so each task runs into
    // its pend as soon as it is spawned. They are less urgent than probe task 5 and write nothing
    // to the log.
    for (INT8U prio : {20, 21}) {
        spawn(prio, [g, prio] {
            INT8U err = kUnset;
            (void)OSFlagPend(g, 1u << (prio - 20), OS_FLAG_WAIT_SET_ALL, 0u, &err);
            park();
        });
    }
    return g;
}

// Setting bit 2 (value 4) matches neither waiter, so the call must not schedule and the probe has
// to wait for task 30's delay. Setting bit 1 (value 2) readies task 21, and the scheduling point
// that follows lets the probe in first. A satisfied pend, an accept and a delete without waiters
// ready nobody.
INSTANTIATE_TEST_SUITE_P(
    Calls, FlagSchedules,
    ::testing::Values(
        FlagSched{"post_nobody_waits", [] { return group_of(0); }, [](OS_FLAG_GRP *g) { INT8U e = kUnset; OSFlagPost(g, 1, OS_FLAG_SET, &e); }, false},
        FlagSched{"post_satisfying_nobody", group_with_waiters, [](OS_FLAG_GRP *g) { INT8U e = kUnset; OSFlagPost(g, 4, OS_FLAG_SET, &e); }, false},
        FlagSched{"post_satisfying_one", group_with_waiters, [](OS_FLAG_GRP *g) { INT8U e = kUnset; OSFlagPost(g, 2, OS_FLAG_SET, &e); }, true},
        FlagSched{"pend_satisfied", [] { return group_of(1); }, [](OS_FLAG_GRP *g) { INT8U e = kUnset; (void)OSFlagPend(g, 1, OS_FLAG_WAIT_SET_ALL | OS_FLAG_CONSUME, 0u, &e); }, false},
        FlagSched{"accept", [] { return group_of(1); }, [](OS_FLAG_GRP *g) { INT8U e = kUnset; (void)OSFlagAccept(g, 1, OS_FLAG_WAIT_SET_ALL, &e); }, false},
        FlagSched{"del_always_nobody_waits", [] { return group_of(0); }, [](OS_FLAG_GRP *g) { INT8U e = kUnset; OSFlagDel(g, OS_DEL_ALWAYS, &e); }, false},
        FlagSched{"del_always_waiters", group_with_waiters, [](OS_FLAG_GRP *g) { INT8U e = kUnset; OSFlagDel(g, OS_DEL_ALWAYS, &e); }, true}),
    sync_test::ByWhat());

TEST_F(FlagTest, PostAcceptAndQueryWorkAtInterruptLevel) {
    OS_FLAG_GRP *g = make(0x10);
    INT8U err = kUnset;
    OS_FLAGS posted = 0, accepted = 0, queried = 0;
    // Used here only to raise the interrupt nesting to 1 for the three calls. The returned
    // difference is ignored, since these calls are meant to change the group.
    changes_of([&] {
        posted = OSFlagPost(g, 0x03, OS_FLAG_SET, &err);
        accepted = OSFlagAccept(g, 0x01, OS_FLAG_WAIT_SET_ALL | OS_FLAG_CONSUME, &err);
        queried = OSFlagQuery(g, &err);
    },
               1u);
    EXPECT_EQ(err, OS_ERR_NONE);
    // 0x10 | 0x03 gives 0x13. The accept then consumes bit 0, so the query sees 0x12.
    EXPECT_EQ(posted, 0x13u);
    EXPECT_EQ(accepted, 0x01u);
    EXPECT_EQ(queried, 0x12u);
}

// ---- Refused calls --------------------------------------------------------

TEST_F(FlagTest, RefusedCallsReportTheFirstFailingCheckAndChangeNothing) {
    // Bit 0 is set so that the accept and pend rows using g would succeed, and the consuming one
    // would visibly clear the bit, if their null error pointer were let through.
    OS_FLAG_GRP *g = make(0x1);
    // The one group created above takes the first table entry, so entry 5 is still on the free
    // list and has the unused type.
    OS_FLAG_GRP *unused = &OSFlagTbl[5];
    INT8U buf[OS_FLAG_NAME_SIZE];
    Text name("x");
    // call returns the error code or, where no error cell is passed, the return value itself or a
    // 0/1 verdict on it. isr and lock are the nesting levels set around the call.
    struct Case {
        const char *what;
        std::function<INT8U()> call;
        INT8U isr, lock, expected;
    };
    // Several rows break more than one rule, and the expected code fixes the order of the checks.
    // For pend, a null group is reported before interrupt level, interrupt level before the
    // scheduler lock, and the lock before an unused group. Delete likewise reports interrupt level
    // before the unused type.
    const std::vector<Case> cases = {
        {"create null err", [&] { return static_cast<INT8U>(OSFlagCreate(0, nullptr) == nullptr); }, 0, 0, 1},
        {"create at isr", [&] { INT8U e = kUnset; OSFlagCreate(0, &e); return e; }, 1, 0, OS_ERR_CREATE_ISR},
        {"del null err", [&] { return static_cast<INT8U>(OSFlagDel(g, 1, nullptr) == g); }, 0, 0, 1},
        {"del null at isr", [&] { INT8U e = kUnset; OSFlagDel(nullptr, 1, &e); return e; }, 1, 0, OS_ERR_FLAG_INVALID_PGRP},
        {"del unused at isr", [&] { INT8U e = kUnset; OSFlagDel(unused, 1, &e); return e; }, 1, 0, OS_ERR_DEL_ISR},
        {"del unused", [&] { INT8U e = kUnset; OSFlagDel(unused, 1, &e); return e; }, 0, 0, OS_ERR_EVENT_TYPE},
        {"del option 2", [&] { INT8U e = kUnset; OSFlagDel(g, 2, &e); return e; }, 0, 0, OS_ERR_INVALID_OPT},
        {"accept null", [&] { INT8U e = kUnset; OSFlagAccept(nullptr, 1, 3, &e); return e; }, 0, 0, OS_ERR_FLAG_INVALID_PGRP},
        {"accept unused", [&] { INT8U e = kUnset; OSFlagAccept(unused, 1, 3, &e); return e; }, 0, 0, OS_ERR_EVENT_TYPE},
        {"accept null err, consuming", [&] { return static_cast<INT8U>(OSFlagAccept(g, 1, OS_FLAG_WAIT_SET_ANY | OS_FLAG_CONSUME, nullptr)); }, 0, 0, 0},
        {"accept unused, bad type", [&] { INT8U e = kUnset; OSFlagAccept(unused, 1, 9, &e); return e; }, 0, 0, OS_ERR_EVENT_TYPE},
        {"pend null at isr", [&] { INT8U e = kUnset; OSFlagPend(nullptr, 1, 3, 0, &e); return e; }, 1, 1, OS_ERR_FLAG_INVALID_PGRP},
        {"pend unused at isr", [&] { INT8U e = kUnset; OSFlagPend(unused, 1, 3, 0, &e); return e; }, 1, 1, OS_ERR_PEND_ISR},
        {"pend unused locked", [&] { INT8U e = kUnset; OSFlagPend(unused, 1, 3, 0, &e); return e; }, 0, 1, OS_ERR_PEND_LOCKED},
        {"pend unused", [&] { INT8U e = kUnset; OSFlagPend(unused, 1, 3, 0, &e); return e; }, 0, 0, OS_ERR_EVENT_TYPE},
        {"pend bad type", [&] { INT8U e = kUnset; OSFlagPend(g, 1, 0x84, 0, &e); return e; }, 0, 0, OS_ERR_FLAG_WAIT_TYPE},
        {"pend null err", [&] { return static_cast<INT8U>(OSFlagPend(g, 1, 3, 0, nullptr)); }, 0, 0, 0},
        {"post null", [&] { INT8U e = kUnset; OSFlagPost(nullptr, 1, 1, &e); return e; }, 0, 0, OS_ERR_FLAG_INVALID_PGRP},
        {"post unused, bad opt", [&] { INT8U e = kUnset; OSFlagPost(unused, 1, 7, &e); return e; }, 0, 0, OS_ERR_EVENT_TYPE},
        {"post bad opt", [&] { INT8U e = kUnset; OSFlagPost(g, 1, 2, &e); return e; }, 0, 0, OS_ERR_FLAG_INVALID_OPT},
        {"post null err", [&] { return static_cast<INT8U>(OSFlagPost(g, 2, 1, nullptr)); }, 0, 0, 0},
        {"query null", [&] { INT8U e = kUnset; OSFlagQuery(nullptr, &e); return e; }, 0, 0, OS_ERR_FLAG_INVALID_PGRP},
        {"query unused", [&] { INT8U e = kUnset; OSFlagQuery(unused, &e); return e; }, 0, 0, OS_ERR_EVENT_TYPE},
        {"query null err", [&] { return static_cast<INT8U>(OSFlagQuery(g, nullptr)); }, 0, 0, 0},
        {"name get null err", [&] { return OSFlagNameGet(g, buf, nullptr); }, 0, 0, 0},
        {"name set null group", [&] { INT8U e = kUnset; OSFlagNameSet(nullptr, nullptr, &e); return e; }, 0, 0, OS_ERR_FLAG_INVALID_PGRP},
        {"name get null group", [&] { INT8U e = kUnset; OSFlagNameGet(nullptr, nullptr, &e); return e; }, 0, 0, OS_ERR_FLAG_INVALID_PGRP},
        {"name get null name", [&] { INT8U e = kUnset; OSFlagNameGet(unused, nullptr, &e); return e; }, 0, 0, OS_ERR_PNAME_NULL},
        {"name get unused", [&] { INT8U e = kUnset; OSFlagNameGet(unused, buf, &e); return e; }, 0, 0, OS_ERR_EVENT_TYPE},
        {"name set null name", [&] { INT8U e = kUnset; OSFlagNameSet(g, nullptr, &e); return e; }, 0, 0, OS_ERR_PNAME_NULL},
        {"name set unused", [&] { INT8U e = kUnset; OSFlagNameSet(unused, name.data(), &e); return e; }, 0, 0, OS_ERR_EVENT_TYPE},
        {"name set null err", [&] { OSFlagNameSet(g, name.data(), nullptr); return kUnset; }, 0, 0, kUnset},
    };
    for (const auto &c : cases) {
        // Starting from kUnset makes a call that leaves its error cell untouched show up as a
        // mismatch.
        INT8U got = kUnset;
        EXPECT_EQ(changes_of([&] { got = c.call(); }, c.isr, c.lock), "") << c.what;
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

} // namespace
