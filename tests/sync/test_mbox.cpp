// Mailboxes: one message at a time, handed straight to waiters.
#include <ostream>
#include <vector>

#include "sync_util.h"

using namespace orvalk_test;
using sync_test::changes_of;
using sync_test::kUnset;

namespace {

// Exercises mailboxes by spawning receivers that block on an empty one, or by filling it first,
// and then posting, aborting, deleting or letting time pass from the test body. Receivers log
// which message ended their wait and with what error. The mailbox's OSEventPtr shows whether a
// message is being held, which must not be the case after a direct hand-over to a waiter.
class MboxTest : public KernelTest {
  protected:
    // Messages are the addresses of these members, so they stay valid for the whole test. Their
    // different values show in the log which of the two arrived.
    int a_ = 1, b_ = 2;

    // Logs "10:1:0" when task 10 receives a_, and "10:null:10" when its wait times out. A null
    // message is tested for before it is read, because a wait that ends without a post delivers
    // one.
    static void receiver(OS_EVENT *mb, INT8U prio, INT16U timeout = 0u) {
        spawn(prio, [=] {
            INT8U err = kUnset;
            void *m = OSMboxPend(mb, timeout, &err);
            note(std::to_string(prio) + ":" + (m ? std::to_string(*static_cast<int *>(m)) : "null") +
                 ":" + std::to_string(err));
            park();
        });
    }
};

TEST_F(MboxTest, CreatedFullTheFirstPendTakesTheMessageTheSecondWaits) {
    OS_EVENT *mb = OSMboxCreate(&a_);
    spawn(10, [&] {
        INT8U err = kUnset;
        // The result is read without a null check; this relies on the mailbox having been created
        // full.
        note(*static_cast<int *>(OSMboxPend(mb, 0u, &err)));
        OSMboxPend(mb, 0u, &err);
        note("second");
        park();
    });
    OSStart();
    // "second" is missing because the first pend emptied the mailbox and the next one blocks. The
    // wait-list bit confirms that the task is held there.
    EXPECT_EQ(run_log(), "1");
    EXPECT_TRUE(sync_test::waits_on(mb, 10));
    EXPECT_EQ(mb->OSEventPtr, nullptr);
}

TEST_F(MboxTest, SecondPostWithoutWaiterIsRefusedAndTheFirstKept) {
    OS_EVENT *mb = OSMboxCreate(nullptr);
    EXPECT_EQ(OSMboxPost(mb, &a_), OS_ERR_NONE);
    EXPECT_EQ(OSMboxPost(mb, &b_), OS_ERR_MBOX_FULL);
    // The broadcast option makes no difference when nobody waits: the mailbox is full, so the post
    // is refused.
    EXPECT_EQ(OSMboxPostOpt(mb, &b_, OS_POST_OPT_BROADCAST), OS_ERR_MBOX_FULL);
    OS_MBOX_DATA d{};
    // A query only copies the state, so the snapshots must match and the message must still be
    // there for the receiver below, which gets the 1 of a_.
    EXPECT_EQ(changes_of([&] { OSMboxQuery(mb, &d); }), "");
    EXPECT_EQ(d.OSMsg, &a_);
    receiver(mb, 10);
    OSStart();
    EXPECT_EQ(run_log(), "10:1:0");
}

TEST_F(MboxTest, AcceptEmptiesAFullMailbox) {
    OS_EVENT *mb = OSMboxCreate(nullptr);
    EXPECT_EQ(OSMboxAccept(mb), nullptr);
    OSMboxPost(mb, &a_);
    EXPECT_EQ(OSMboxAccept(mb), &a_);
    EXPECT_EQ(OSMboxAccept(mb), nullptr);
    // Accept has no error cell, so null is its only sign of refusal. The unchanged snapshot shows
    // that the semaphore's count was not taken.
    OS_EVENT *sem = OSSemCreate(1u);
    EXPECT_EQ(changes_of([&] { EXPECT_EQ(OSMboxAccept(sem), nullptr); }), "");
}

struct PostOptCase {
    INT8U opt;
    const char *expected_log;
};

inline std::ostream &operator<<(std::ostream &os, const PostOptCase &c) {
    return os << "opt" << static_cast<unsigned>(c.opt);
}

class MboxPostOpt : public MboxTest, public ::testing::WithParamInterface<PostOptCase> {};

// The receivers are spawned as 20, 5, 12, in neither rising nor falling priority, so the expected
// logs can only come from serving waiters by urgency. The message goes straight to them and is not
// left in the mailbox.
TEST_P(MboxPostOpt, WaitersGetTheMessageAndTheMailboxStaysEmpty) {
    OS_EVENT *mb = OSMboxCreate(nullptr);
    receiver(mb, 20);
    receiver(mb, 5);
    receiver(mb, 12);
    OSStart();
    EXPECT_EQ(OSMboxPostOpt(mb, &b_, GetParam().opt), OS_ERR_NONE);
    EXPECT_EQ(run_log(), GetParam().expected_log);
    EXPECT_EQ(mb->OSEventPtr, nullptr);
}

// Only the broadcast reaches all three waiters, most urgent first. The front option has no special
// effect on a mailbox: like no option at all, it serves task 5 alone.
INSTANTIATE_TEST_SUITE_P(Options, MboxPostOpt,
                         ::testing::Values(PostOptCase{OS_POST_OPT_BROADCAST, "5:2:0,12:2:0,20:2:0"},
                                           PostOptCase{OS_POST_OPT_FRONT, "5:2:0"},
                                           PostOptCase{OS_POST_OPT_NONE, "5:2:0"}));

TEST_F(MboxTest, NoSchedPostLetsThePosterRunOn) {
    OS_EVENT *mb = OSMboxCreate(nullptr);
    receiver(mb, 10);
    spawn(30, [&] {
        // Makes task 10 ready without switching to it, so the less urgent poster writes its note
        // first. Task 10 gets the processor when the poster delays itself.
        OSMboxPostOpt(mb, &a_, OS_POST_OPT_NO_SCHED);
        note("poster");
        OSTimeDly(1);
        park();
    });
    OSStart();
    EXPECT_EQ(run_log(), "poster,10:1:0");
}

// Ends three waits in three ways. The message is null each time, so only the error tells them
// apart: 10 for the timeout, 14 for the abort and 0 for the delete.
TEST_F(MboxTest, WaitsEndByTimeoutAbortAndDeleteWithNull) {
    OS_EVENT *mb = OSMboxCreate(nullptr);
    receiver(mb, 10, 3u);
    receiver(mb, 11);
    receiver(mb, 12);
    OSStart();
    tick(3);
    EXPECT_EQ(run_log(), "10:null:10");
    INT8U err = kUnset;
    // Without the broadcast option an abort ends one wait, that of the most urgent waiter. Task 10
    // has already timed out, so this is task 11, and task 12 is left for the delete.
    EXPECT_EQ(OSMboxPendAbort(mb, OS_PEND_OPT_NONE, &err), 1u);
    EXPECT_EQ(err, OS_ERR_PEND_ABORT);
    EXPECT_EQ(OSMboxDel(mb, OS_DEL_ALWAYS, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(run_log(), "10:null:10,11:null:14,12:null:0");
}

TEST_F(MboxTest, DeleteNoPendDropsAHeldMessage) {
    OS_EVENT *mb = OSMboxCreate(&a_);
    INT8U err = kUnset;
    // A held message does not block the delete; only waiting tasks would.
    EXPECT_EQ(OSMboxDel(mb, OS_DEL_NO_PEND, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(mb->OSEventType, OS_EVENT_TYPE_UNUSED);
    // The freed control block is the next one handed out, and it must come back without the old
    // message.
    EXPECT_EQ(OSMboxCreate(nullptr), mb);
    EXPECT_EQ(mb->OSEventPtr, nullptr);
}

// ---- Which calls schedule --------------------------------------------------

using MboxSched = sync_test::SchedCase<OS_EVENT *>;
class MboxSchedules : public MboxTest, public ::testing::WithParamInterface<MboxSched> {};

TEST_P(MboxSchedules, OnlyCallsThatReadyATaskScheduleUnlessToldNotTo) {
    sync_test::expect_sched(GetParam());
}

// Serves the table below, whose functions have no fixture members to point to. Only its address
// matters; the value is not read.
int g_sched_msg;

OS_EVENT *mbox_with_waiters() {
    OS_EVENT *mb = OSMboxCreate(nullptr);
    // Both tasks are more urgent than task 30, which runs the setup, so they are blocked on the
    // mailbox before the call under test is made.
    for (INT8U prio : {20, 21}) {
        spawn(prio, [mb] {
            INT8U err = kUnset;
            (void)OSMboxPend(mb, 0u, &err);
            park();
        });
    }
    return mb;
}

// In the two no-sched rows waiters do become ready, yet the probe must still wait for task 30's
// delay, because the option suppresses the scheduling point itself. In the other false rows nobody
// is made ready.
INSTANTIATE_TEST_SUITE_P(
    Calls, MboxSchedules,
    ::testing::Values(
        MboxSched{"post_nobody_waits", [] { return OSMboxCreate(nullptr); }, [](OS_EVENT *m) { OSMboxPost(m, &g_sched_msg); }, false},
        MboxSched{"post_to_a_waiter", mbox_with_waiters, [](OS_EVENT *m) { OSMboxPost(m, &g_sched_msg); }, true},
        MboxSched{"broadcast", mbox_with_waiters, [](OS_EVENT *m) { OSMboxPostOpt(m, &g_sched_msg, OS_POST_OPT_BROADCAST); }, true},
        MboxSched{"post_no_sched", mbox_with_waiters, [](OS_EVENT *m) { OSMboxPostOpt(m, &g_sched_msg, OS_POST_OPT_NO_SCHED); }, false},
        MboxSched{"broadcast_no_sched", mbox_with_waiters, [](OS_EVENT *m) { OSMboxPostOpt(m, &g_sched_msg, OS_POST_OPT_BROADCAST | OS_POST_OPT_NO_SCHED); }, false},
        MboxSched{"pend_satisfied", [] { return OSMboxCreate(&g_sched_msg); }, [](OS_EVENT *m) { INT8U e = kUnset; (void)OSMboxPend(m, 0u, &e); }, false},
        MboxSched{"abort_a_waiter", mbox_with_waiters, [](OS_EVENT *m) { INT8U e = kUnset; OSMboxPendAbort(m, OS_PEND_OPT_NONE, &e); }, true},
        MboxSched{"del_always_nobody_waits", [] { return OSMboxCreate(nullptr); }, [](OS_EVENT *m) { INT8U e = kUnset; OSMboxDel(m, OS_DEL_ALWAYS, &e); }, false},
        MboxSched{"del_always_waiters", mbox_with_waiters, [](OS_EVENT *m) { INT8U e = kUnset; OSMboxDel(m, OS_DEL_ALWAYS, &e); }, true}),
    sync_test::ByWhat());

TEST_F(MboxTest, PostAcceptQueryAndAbortWorkAtInterruptLevel) {
    OS_EVENT *mb = OSMboxCreate(nullptr);
    INT8U err = kUnset;
    OS_MBOX_DATA d{};
    void *got = nullptr;
    // The calls build on each other: this post fills the mailbox, the query sees the message, the
    // accept removes it, and the abort finds no waiter and returns 0 without an error. changes_of
    // only supplies the interrupt nesting here, so its result is ignored.
    changes_of([&] { EXPECT_EQ(OSMboxPost(mb, &a_), OS_ERR_NONE); }, 1u);
    changes_of([&] { EXPECT_EQ(OSMboxQuery(mb, &d), OS_ERR_NONE); }, 1u);
    changes_of([&] { got = OSMboxAccept(mb); }, 1u);
    changes_of([&] { EXPECT_EQ(OSMboxPendAbort(mb, OS_PEND_OPT_BROADCAST, &err), 0u); }, 1u);
    EXPECT_EQ(d.OSMsg, &a_);
    EXPECT_EQ(got, &a_);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(mb->OSEventPtr, nullptr);
}

TEST_F(MboxTest, RefusedCallsReportTheFirstFailingCheckAndChangeNothing) {
    // Created full, so a pend let through by mistake would take the message and show up in the
    // snapshot. The semaphore stands in as an event of the wrong kind.
    OS_EVENT *mb = OSMboxCreate(&a_);
    OS_EVENT *sem = OSSemCreate(1u);
    struct Case {
        const char *what;
        std::function<INT8U()> call;
        INT8U isr, lock, expected;
    };
    // Rows with two faults fix the order of the checks. A null message is reported before the
    // wrong kind, and interrupt level before the scheduler lock. A delete at interrupt level
    // reports the wrong kind first, unlike OSFlagDel, which reports the interrupt level first. The
    // pend rows marked "full" are refused although a message is there to take.
    const std::vector<Case> cases = {
        {"post null event, null msg", [&] { return OSMboxPost(nullptr, nullptr); }, 0, 0, OS_ERR_PEVENT_NULL},
        {"post null msg to a semaphore", [&] { return OSMboxPost(sem, nullptr); }, 0, 0, OS_ERR_PMSG_NULL},
        {"post wrong kind", [&] { return OSMboxPost(sem, &b_); }, 0, 0, OS_ERR_EVENT_TYPE},
        {"opt null msg", [&] { return OSMboxPostOpt(mb, nullptr, OS_POST_OPT_BROADCAST); }, 0, 0, OS_ERR_PMSG_NULL},
        {"pend null err", [&] { return static_cast<INT8U>(OSMboxPend(mb, 0, nullptr) == nullptr); }, 0, 0, 1},
        {"pend null at isr", [&] { INT8U e = kUnset; OSMboxPend(nullptr, 0, &e); return e; }, 1, 0, OS_ERR_PEVENT_NULL},
        {"pend at isr, full", [&] { INT8U e = kUnset; OSMboxPend(mb, 0, &e); return e; }, 1, 1, OS_ERR_PEND_ISR},
        {"pend locked, full", [&] { INT8U e = kUnset; OSMboxPend(mb, 0, &e); return e; }, 0, 1, OS_ERR_PEND_LOCKED},
        {"abort wrong kind", [&] { INT8U e = kUnset; OSMboxPendAbort(sem, 1, &e); return e; }, 0, 0, OS_ERR_EVENT_TYPE},
        {"abort null err", [&] { return OSMboxPendAbort(mb, 1, nullptr); }, 0, 0, 0},
        {"create at isr", [&] { return static_cast<INT8U>(OSMboxCreate(&b_) == nullptr); }, 1, 0, 1},
        {"del null err", [&] { return static_cast<INT8U>(OSMboxDel(mb, OS_DEL_NO_PEND, nullptr) == mb); }, 0, 0, 1},
        {"del null at isr", [&] { INT8U e = kUnset; OSMboxDel(nullptr, OS_DEL_NO_PEND, &e); return e; }, 1, 0, OS_ERR_PEVENT_NULL},
        {"del wrong kind at isr", [&] { INT8U e = kUnset; OSMboxDel(sem, OS_DEL_NO_PEND, &e); return e; }, 1, 0, OS_ERR_EVENT_TYPE},
        {"query null record", [&] { return OSMboxQuery(mb, nullptr); }, 0, 0, OS_ERR_PDATA_NULL},
        {"query wrong kind", [&] { OS_MBOX_DATA d{}; return OSMboxQuery(sem, &d); }, 0, 0, OS_ERR_EVENT_TYPE},
        {"del at isr", [&] { INT8U e = kUnset; OSMboxDel(mb, OS_DEL_NO_PEND, &e); return e; }, 1, 0, OS_ERR_DEL_ISR},
        {"del option 2", [&] { INT8U e = kUnset; OSMboxDel(mb, 2, &e); return e; }, 0, 0, OS_ERR_INVALID_OPT},
    };
    for (const auto &c : cases) {
        INT8U got = kUnset;
        EXPECT_EQ(changes_of([&] { got = c.call(); }, c.isr, c.lock), "") << c.what;
        EXPECT_EQ(got, c.expected) << c.what;
    }
    // After all the refused posts, pends and deletes, the mailbox still holds its original
    // message.
    EXPECT_EQ(mb->OSEventPtr, &a_);
}

} // namespace
