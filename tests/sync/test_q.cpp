// Message queues: the ring buffer, front and broadcast posts, the pools of
// event blocks and queue records, and the shared wait protocol.
#include <array>
#include <ostream>
#include <vector>

#include "sync_util.h"

using namespace orvalk_test;
using sync_test::changes_of;
using sync_test::kUnset;

namespace {

// Drives the OSQ calls from test bodies and from spawned tasks, and compares return codes, the run
// log and the kernel's own structures with expected values. The usual path is to create a queue
// over slots_, spawn receivers, call OSStart so that they block in OSQPend, then post, abort or
// delete from the test body and read run_log(). Messages are addresses into one shared static
// array, so a received pointer can be turned back into its index. Suites derived from this fixture
// cover the post options and which calls enter the scheduler.
class QTest : public KernelTest {
  protected:
    // Distinct message pointers; the kernel never looks behind them.
    static void *msg(int i) { return &messages()[static_cast<size_t>(i)]; }
    static int id(void *p) { return static_cast<int>(static_cast<int *>(p) - messages().data()); }
    static std::array<int, 64> &messages() {
        static std::array<int, 64> m{};
        return m;
    }

    // A task at prio that pends forever and notes "prio:message:err" each time.
    static void receiver(OS_EVENT *q, INT8U prio, int times = 1) {
        // Captures by value because the parameters of receiver() are gone by the time the task
        // body runs under OSStart.
        spawn(prio, [=] {
            for (int i = 0; i < times; ++i) {
                INT8U err = kUnset;
                void *m = OSQPend(q, 0u, &err);
                // Null is sorted out before id(), which is valid only for pointers made by msg().
                // The code at the end separates a null message, "10:null:0", from an abort,
                // "10:null:14".
                note(std::to_string(prio) + ":" + (m ? std::to_string(id(m)) : "null") + ":" +
                     std::to_string(err));
            }
            park();
        });
    }

    // Takes messages until OSQAccept reports an error and joins their indexes with commas; an
    // empty queue gives an empty string. The loop ends on err, not on a null pointer, since null
    // is a valid message. Use it only on queues filled with msg() pointers.
    static std::string drain(OS_EVENT *q) {
        std::string out;
        INT8U err = OS_ERR_NONE;
        for (;;) {
            void *m = OSQAccept(q, &err);
            if (err != OS_ERR_NONE) {
                return out;
            }
            // Appended piece by piece: GCC 12 at -O3 takes "text" + string
            // for an overlapping copy (a -Wrestrict false positive).
            out += out.empty() ? "" : ",";
            out += std::to_string(id(m));
        }
    }

    // Ring storage that the queue works in directly, as the check on slots_[19] shows, so it must
    // live as long as the queue. Smaller rings use just the first entries.
    void *slots_[20] = {};
};

TEST_F(QTest, TwentySlotsHoldTwentyMessagesInPostingOrder) {
    OS_EVENT *q = OSQCreate(slots_, 20u);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(OSQPost(q, msg(i)), OS_ERR_NONE) << i;
    }
    EXPECT_EQ(OSQPost(q, msg(20)), OS_ERR_Q_FULL);
    // One pend more than there are messages: 20 are satisfied from the ring, and the 21st puts the
    // task on the wait list.
    receiver(q, 10, 21);
    OSStart();
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        expected += i ? ",10:" : "10:";
        expected += std::to_string(i);
        expected += ":0";
    }
    EXPECT_EQ(run_log(), expected);
    EXPECT_TRUE(sync_test::waits_on(q, 10)) << "the 21st pend waits";
}

TEST_F(QTest, RingWrapsAroundAndKeepsPostingOrder) {
    OS_EVENT *q = OSQCreate(slots_, 4u);
    OS_Q *pq = static_cast<OS_Q *>(q->OSEventPtr);
    // These posts fill slots 0 to 2 and leave OSQIn at slot 3. The two accepts then move OSQOut to
    // slot 2, which frees slots 0 and 1 for reuse.
    for (int i = 0; i < 3; ++i) {
        OSQPost(q, msg(i));
    }
    INT8U err = kUnset;
    EXPECT_EQ(id(OSQAccept(q, &err)), 0);
    EXPECT_EQ(id(OSQAccept(q, &err)), 1);
    OSQPost(q, msg(3));
    EXPECT_EQ(pq->OSQIn, pq->OSQStart) << "filling the last slot wraps the back pointer";
    // Messages 4 and 5 go to slots 0 and 1. OSQIn now meets OSQOut at slot 2 with four messages
    // held, so message 6 is refused.
    OSQPost(q, msg(4));
    OSQPost(q, msg(5));
    EXPECT_EQ(OSQPost(q, msg(6)), OS_ERR_Q_FULL);
    EXPECT_EQ(drain(q), "2,3,4,5");
    // The two pointers were equal with the ring full and are equal again with it empty, so only
    // the entry count tells these states apart.
    EXPECT_EQ(pq->OSQOut, pq->OSQIn);
}

TEST_F(QTest, FrontPostsAreReceivedFirst) {
    OS_EVENT *q = OSQCreate(slots_, 20u);
    EXPECT_EQ(OSQPostFront(q, msg(7)), OS_ERR_NONE);
    EXPECT_EQ(slots_[19], msg(7)) << "an empty queue's front is its last slot";
    INT8U err = kUnset;
    EXPECT_EQ(OSQAccept(q, &err), msg(7));

    // Messages 1 and 2 take slots 0 and 1. Each front post steps OSQOut back before storing, so 3
    // lands in slot 19 and 4 in slot 18. Reading on from slot 18 gives 4, 3, 1, 2.
    OSQPost(q, msg(1));
    OSQPost(q, msg(2));
    OSQPostFront(q, msg(3));
    OSQPostOpt(q, msg(4), OS_POST_OPT_FRONT);
    EXPECT_EQ(drain(q), "4,3,1,2");
}

TEST_F(QTest, NullMessageTravelsLikeAnyOther) {
    OS_EVENT *q = OSQCreate(slots_, 20u);
    // A null message takes a slot like other pointers, so readers must look at err to tell it from
    // an empty queue. The accept takes one of these two and the task takes the other.
    EXPECT_EQ(OSQPost(q, nullptr), OS_ERR_NONE);
    EXPECT_EQ(OSQPost(q, nullptr), OS_ERR_NONE);
    INT8U err = kUnset;
    EXPECT_EQ(OSQAccept(q, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_NONE);
    receiver(q, 10, 1);
    OSStart();
    EXPECT_EQ(run_log(), "10:null:0");
    EXPECT_EQ(OSQAccept(q, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_Q_EMPTY);
}

TEST_F(QTest, QueryReportsTheOldestMessageAndLeavesIt) {
    OS_EVENT *q = OSQCreate(slots_, 20u);
    OS_Q_DATA d{};
    ASSERT_EQ(OSQQuery(q, &d), OS_ERR_NONE);
    EXPECT_EQ(d.OSMsg, nullptr);
    EXPECT_EQ(d.OSQSize, 20u);
    OSQPost(q, msg(5));
    OSQPost(q, msg(6));
    EXPECT_EQ(changes_of([&] { OSQQuery(q, &d); }), "");
    EXPECT_EQ(d.OSMsg, msg(5));
    EXPECT_EQ(d.OSNMsgs, 2u);
    EXPECT_EQ(drain(q), "5,6");
}

// ---- Posts to waiters ---------------------------------------------------------

struct PostOptCase {
    INT8U opt;
    const char *expected_log;
};

// Lets the test framework print a case by its option value; without the cast an INT8U would be
// streamed as a character.
inline std::ostream &operator<<(std::ostream &os, const PostOptCase &c) {
    return os << "opt" << static_cast<unsigned>(c.opt);
}

class QPostOpt : public QTest, public ::testing::WithParamInterface<PostOptCase> {};

TEST_P(QPostOpt, WaitersGetTheMessageDirectly) {
    OS_EVENT *q = OSQCreate(slots_, 20u);
    receiver(q, 20);
    receiver(q, 5);
    receiver(q, 12);
    OSStart();
    EXPECT_EQ(OSQPostOpt(q, msg(9), GetParam().opt), OS_ERR_NONE);
    EXPECT_EQ(run_log(), GetParam().expected_log);
    EXPECT_EQ(static_cast<OS_Q *>(q->OSEventPtr)->OSQEntries, 0u) << "nothing was stored";
}

// The broadcast bit decides whether all three waiters or just task 5, the most urgent, get message
// 9. The front bit changes nothing here, because a message handed straight to a waiter never has a
// place in the ring.
INSTANTIATE_TEST_SUITE_P(
    Options, QPostOpt,
    ::testing::Values(PostOptCase{OS_POST_OPT_BROADCAST, "5:9:0,12:9:0,20:9:0"},
                      PostOptCase{OS_POST_OPT_BROADCAST | OS_POST_OPT_FRONT, "5:9:0,12:9:0,20:9:0"},
                      PostOptCase{OS_POST_OPT_NONE, "5:9:0"},
                      PostOptCase{OS_POST_OPT_FRONT, "5:9:0"}));

TEST_F(QTest, NoSchedPostLetsThePosterRunOn) {
    OS_EVENT *q = OSQCreate(slots_, 20u);
    receiver(q, 10);
    // Task 30 posts to the more urgent task 10. An ordinary post would switch at once and log
    // "10:1:0" first; with OS_POST_OPT_NO_SCHED the receiver is only made ready, and it runs when
    // the poster blocks in OSTimeDly.
    spawn(30, [&] {
        EXPECT_EQ(OSQPostOpt(q, msg(1), OS_POST_OPT_NO_SCHED), OS_ERR_NONE);
        note("poster");
        OSTimeDly(1);
        park();
    });
    OSStart();
    EXPECT_EQ(run_log(), "poster,10:1:0");
}

TEST_F(QTest, SizeZeroQueueOnlyHandsMessagesToWaiters) {
    // With no slot to store in, both kinds of post fail as full until a task waits; then the
    // message bypasses the ring and the post succeeds.
    OS_EVENT *q = OSQCreate(slots_, 0u);
    EXPECT_EQ(OSQPost(q, msg(1)), OS_ERR_Q_FULL);
    EXPECT_EQ(OSQPostFront(q, msg(1)), OS_ERR_Q_FULL);
    receiver(q, 10);
    OSStart();
    EXPECT_EQ(OSQPost(q, msg(2)), OS_ERR_NONE);
    EXPECT_EQ(run_log(), "10:2:0");
}

TEST_F(QTest, FlushDropsMessagesButNotWaiters) {
    OS_EVENT *q = OSQCreate(slots_, 20u);
    OSQPost(q, msg(1));
    OSQPost(q, msg(2));
    EXPECT_EQ(OSQFlush(q), OS_ERR_NONE);
    OS_Q *pq = static_cast<OS_Q *>(q->OSEventPtr);
    EXPECT_EQ(pq->OSQEntries, 0u);
    EXPECT_EQ(pq->OSQIn, pq->OSQStart);
    EXPECT_EQ(pq->OSQOut, pq->OSQStart);
    receiver(q, 10);
    OSStart();
    EXPECT_EQ(OSQFlush(q), OS_ERR_NONE);
    EXPECT_TRUE(sync_test::waits_on(q, 10));
    OSQPost(q, msg(3));
    EXPECT_EQ(run_log(), "10:3:0");
}

TEST_F(QTest, TimeoutAndAbortReturnNull) {
    OS_EVENT *q = OSQCreate(slots_, 20u);
    spawn(10, [&] {
        INT8U err = kUnset;
        // The first pend gives up after two ticks with code 10. In the second, a timeout of 0
        // means no time limit, so it lasts until the abort ends it with code 14.
        void *m = OSQPend(q, 2u, &err);
        note(std::string(m ? "msg" : "null") + ":" + std::to_string(err));
        m = OSQPend(q, 0u, &err);
        note(std::string(m ? "msg" : "null") + ":" + std::to_string(err));
        park();
    });
    OSStart();
    tick(2);
    EXPECT_EQ(run_log(), "null:10");
    INT8U err = kUnset;
    EXPECT_EQ(OSQPendAbort(q, OS_PEND_OPT_NONE, &err), 1u);
    EXPECT_EQ(err, OS_ERR_PEND_ABORT);
    EXPECT_EQ(run_log(), "null:10,null:14");
    EXPECT_EQ(q->OSEventGrp, 0u);
}

// ---- Pools and delete ---------------------------------------------------------

TEST_F(QTest, The33rdQueueFailsAndHoldsNoEventBlock) {
    std::array<void *, 1> one{};
    for (unsigned i = 0; i < OS_MAX_QS; ++i) {
        ASSERT_NE(OSQCreate(one.data(), 1u), nullptr) << i;
    }
    // Event blocks are still free when the queue records run out, so a failed create must not keep
    // one. The count and the head pointer together show that the pool is as it was.
    const unsigned free_before = sync_test::free_events();
    OS_EVENT *head_before = OSEventFreeList;
    EXPECT_EQ(OSQCreate(one.data(), 1u), nullptr);
    EXPECT_EQ(sync_test::free_events(), free_before);
    EXPECT_EQ(OSEventFreeList, head_before);
}

TEST_F(QTest, QueueCreateFailsWhenNoEventBlockIsLeft) {
    for (unsigned i = 0; i < OS_MAX_EVENTS; ++i) {
        ASSERT_NE(OSSemCreate(0u), nullptr);
    }
    EXPECT_EQ(OSQCreate(slots_, 20u), nullptr);
    EXPECT_EQ(OSQFreeList, &OSQTbl[0]) << "no queue record was taken";
}

TEST_F(QTest, DeleteAlwaysGivesWaitersNullAndReturnsBothRecords) {
    OS_EVENT *q = OSQCreate(slots_, 20u);
    OS_Q *pq = static_cast<OS_Q *>(q->OSEventPtr);
    receiver(q, 8);
    receiver(q, 9);
    OSStart();
    INT8U err = kUnset;
    EXPECT_EQ(OSQDel(q, OS_DEL_NO_PEND, &err), q);
    EXPECT_EQ(err, OS_ERR_TASK_WAITING);
    EXPECT_EQ(OSQDel(q, 2u, &err), q);
    EXPECT_EQ(err, OS_ERR_INVALID_OPT);
    // Both waits end with a null message and code 0, so a woken task sees the same result as for a
    // posted null.
    EXPECT_EQ(OSQDel(q, OS_DEL_ALWAYS, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(run_log(), "8:null:0,9:null:0");
    // This queue held OSQTbl[0], which left OSQTbl[1] at the head of the pool. Once freed, it is
    // the head again and links to OSQTbl[1] through OSQPtr.
    EXPECT_EQ(OSQFreeList, pq);
    EXPECT_EQ(pq->OSQPtr, &OSQTbl[1]) << "the record is pushed on the head of its pool";
    EXPECT_EQ(OSEventFreeList, q);
    EXPECT_EQ(q->OSEventType, OS_EVENT_TYPE_UNUSED);
}

TEST_F(QTest, DeleteNoPendDropsHeldMessages) {
    OS_EVENT *q = OSQCreate(slots_, 20u);
    OSQPost(q, msg(1));
    INT8U err = kUnset;
    EXPECT_EQ(OSQDel(q, OS_DEL_NO_PEND, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_NONE);
    // The new queue gets the block just freed and the same slots, yet must start empty, so the old
    // message cannot reappear.
    OS_EVENT *again = OSQCreate(slots_, 20u);
    EXPECT_EQ(again, q);
    EXPECT_EQ(OSQAccept(again, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_Q_EMPTY);
}

// ---- Which calls schedule ------------------------------------------------------

using QSched = sync_test::SchedCase<OS_EVENT *>;
class QSchedules : public QTest, public ::testing::WithParamInterface<QSched> {};

TEST_P(QSchedules, OnlyCallsThatReadyATaskScheduleUnlessToldNotTo) {
    sync_test::expect_sched(GetParam());
}

void *g_sched_slots[4];

OS_EVENT *empty_q() { return OSQCreate(g_sched_slots, 4u); }
// The slot array's address is just a handy non-null message. EXPECT_EQ is needed because ASSERT_EQ
// contains a bare return, which does not compile in a function returning a pointer.
OS_EVENT *q_holding_one() {
    OS_EVENT *q = empty_q();
    EXPECT_EQ(OSQPost(q, g_sched_slots), OS_ERR_NONE);
    return q;
}
// Two waiters let the broadcast and delete rows wake more than one task. A task is on the wait
// list only after it has run as far as OSQPend, not as soon as this function returns.
OS_EVENT *q_with_waiters() {
    OS_EVENT *q = empty_q();
    for (INT8U prio : {20, 21}) {
        spawn(prio, [q] {
            INT8U err = kUnset;
            (void)OSQPend(q, 0u, &err);
            park();
        });
    }
    return q;
}

// The last value in a row is true when the call readies a waiter and enters the scheduler. The
// no-sched rows ready waiters too but leave that step out. The other false rows make no task
// ready, such as a post refused by a size 0 queue, a pend that finds a message, or a flush that
// leaves its waiters alone.
INSTANTIATE_TEST_SUITE_P(
    Calls, QSchedules,
    ::testing::Values(
        QSched{"post_nobody_waits", empty_q, [](OS_EVENT *q) { OSQPost(q, nullptr); }, false},
        QSched{"front_nobody_waits", empty_q, [](OS_EVENT *q) { OSQPostFront(q, nullptr); }, false},
        QSched{"opt_broadcast_nobody_waits", empty_q, [](OS_EVENT *q) { OSQPostOpt(q, nullptr, OS_POST_OPT_BROADCAST); }, false},
        QSched{"post_full", [] { return OSQCreate(g_sched_slots, 0u); }, [](OS_EVENT *q) { OSQPost(q, nullptr); }, false},
        QSched{"post_to_a_waiter", q_with_waiters, [](OS_EVENT *q) { OSQPost(q, nullptr); }, true},
        QSched{"front_to_a_waiter", q_with_waiters, [](OS_EVENT *q) { OSQPostFront(q, nullptr); }, true},
        QSched{"opt_broadcast", q_with_waiters, [](OS_EVENT *q) { OSQPostOpt(q, nullptr, OS_POST_OPT_BROADCAST); }, true},
        QSched{"opt_no_sched", q_with_waiters, [](OS_EVENT *q) { OSQPostOpt(q, nullptr, OS_POST_OPT_NO_SCHED); }, false},
        QSched{"opt_broadcast_front_no_sched", q_with_waiters, [](OS_EVENT *q) { OSQPostOpt(q, nullptr, OS_POST_OPT_BROADCAST | OS_POST_OPT_FRONT | OS_POST_OPT_NO_SCHED); }, false},
        QSched{"pend_satisfied", q_holding_one, [](OS_EVENT *q) { INT8U e = kUnset; (void)OSQPend(q, 0u, &e); }, false},
        QSched{"accept", q_holding_one, [](OS_EVENT *q) { INT8U e = kUnset; (void)OSQAccept(q, &e); }, false},
        QSched{"flush_with_waiters", q_with_waiters, [](OS_EVENT *q) { OSQFlush(q); }, false},
        QSched{"abort_nobody_waits", empty_q, [](OS_EVENT *q) { INT8U e = kUnset; OSQPendAbort(q, OS_PEND_OPT_BROADCAST, &e); }, false},
        QSched{"abort_all", q_with_waiters, [](OS_EVENT *q) { INT8U e = kUnset; OSQPendAbort(q, OS_PEND_OPT_BROADCAST, &e); }, true},
        QSched{"del_always_nobody_waits", q_holding_one, [](OS_EVENT *q) { INT8U e = kUnset; OSQDel(q, OS_DEL_ALWAYS, &e); }, false},
        QSched{"del_always_waiters", q_with_waiters, [](OS_EVENT *q) { INT8U e = kUnset; OSQDel(q, OS_DEL_ALWAYS, &e); }, true}),
    sync_test::ByWhat());

TEST_F(QTest, AbortCountsTheWaitsItEnds) {
    OS_EVENT *q = OSQCreate(slots_, 20u);
    for (INT8U prio : {20, 11, 15}) {
        receiver(q, prio);
    }
    OSStart();
    INT8U err = kUnset;
    // Option 2 is not the broadcast value, so it ends only the wait of task 11, the most urgent.
    // The broadcast ends the other two, and the last call finds nobody, returning 0 with
    // OS_ERR_NONE instead of the abort code.
    EXPECT_EQ(OSQPendAbort(q, 2u, &err), 1u) << "any option but 1 ends one wait";
    EXPECT_EQ(err, OS_ERR_PEND_ABORT);
    EXPECT_EQ(OSQPendAbort(q, OS_PEND_OPT_BROADCAST, &err), 2u);
    EXPECT_EQ(err, OS_ERR_PEND_ABORT);
    EXPECT_EQ(OSQPendAbort(q, OS_PEND_OPT_BROADCAST, &err), 0u);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(run_log(), "11:null:14,15:null:14,20:null:14");
}

TEST_F(QTest, PostAcceptFlushQueryAndAbortWorkAtInterruptLevel) {
    OS_EVENT *q = OSQCreate(slots_, 20u);
    INT8U err = kUnset;
    OS_Q_DATA d{};
    void *got = nullptr;
    // changes_of is used here to run the calls at interrupt nesting 1; its result is ignored
    // because the queue does change. The order becomes 2, 1, 3, so the query counts three and the
    // accept takes 2.
    changes_of([&] {
        EXPECT_EQ(OSQPost(q, msg(1)), OS_ERR_NONE);
        EXPECT_EQ(OSQPostFront(q, msg(2)), OS_ERR_NONE);
        EXPECT_EQ(OSQPostOpt(q, msg(3), OS_POST_OPT_NONE), OS_ERR_NONE);
        EXPECT_EQ(OSQQuery(q, &d), OS_ERR_NONE);
        got = OSQAccept(q, &err);
    },
               1u);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(got, msg(2));
    EXPECT_EQ(d.OSNMsgs, 3u);
    changes_of([&] {
        EXPECT_EQ(OSQPendAbort(q, OS_PEND_OPT_BROADCAST, &err), 0u);
        EXPECT_EQ(OSQFlush(q), OS_ERR_NONE);
    },
               1u);
    EXPECT_EQ(err, OS_ERR_NONE);
    EXPECT_EQ(static_cast<OS_Q *>(q->OSEventPtr)->OSQEntries, 0u);
}

// ---- Refused calls ------------------------------------------------------------

TEST_F(QTest, RefusedCallsReportTheFirstFailingCheckAndChangeNothing) {
    OS_EVENT *q = OSQCreate(slots_, 20u);
    OSQPost(q, msg(1));
    OS_EVENT *sem = OSSemCreate(1u);
    struct Case {
        const char *what;
        // Returns the error code seen, or a count or comparison result for calls that report none,
        // so expected is not always an OS_ERR value.
        std::function<INT8U()> call;
        INT8U isr, lock, expected;
    };
    // Rows that break two rules at once pin down the order of the checks. Querying sem with a null
    // record gives OS_ERR_PDATA_NULL, so the record is checked before the kind. A pend with isr 1
    // and lock 1 gives OS_ERR_PEND_ISR, so the interrupt check precedes the lock check, and both
    // apply even though a message is there to take.
    const std::vector<Case> cases = {
        {"accept null err", [&] { return static_cast<INT8U>(OSQAccept(q, nullptr) == nullptr); }, 0, 0, 1},
        {"accept null", [&] { INT8U e = kUnset; OSQAccept(nullptr, &e); return e; }, 0, 0, OS_ERR_PEVENT_NULL},
        {"accept wrong kind", [&] { INT8U e = kUnset; OSQAccept(sem, &e); return e; }, 0, 0, OS_ERR_EVENT_TYPE},
        {"pend wrong kind at isr", [&] { INT8U e = kUnset; OSQPend(sem, 0, &e); return e; }, 1, 0, OS_ERR_EVENT_TYPE},
        {"pend at isr with a message", [&] { INT8U e = kUnset; OSQPend(q, 0, &e); return e; }, 1, 1, OS_ERR_PEND_ISR},
        {"pend locked with a message", [&] { INT8U e = kUnset; OSQPend(q, 0, &e); return e; }, 0, 1, OS_ERR_PEND_LOCKED},
        {"post null", [&] { return OSQPost(nullptr, msg(1)); }, 0, 0, OS_ERR_PEVENT_NULL},
        {"post wrong kind", [&] { return OSQPost(sem, msg(1)); }, 0, 0, OS_ERR_EVENT_TYPE},
        {"front wrong kind", [&] { return OSQPostFront(sem, msg(1)); }, 0, 0, OS_ERR_EVENT_TYPE},
        {"opt null", [&] { return OSQPostOpt(nullptr, msg(1), 0); }, 0, 0, OS_ERR_PEVENT_NULL},
        {"flush wrong kind", [&] { return OSQFlush(sem); }, 0, 0, OS_ERR_EVENT_TYPE},
        {"query wrong kind, null record", [&] { return OSQQuery(sem, nullptr); }, 0, 0, OS_ERR_PDATA_NULL},
        {"query wrong kind", [&] { OS_Q_DATA d{}; return OSQQuery(sem, &d); }, 0, 0, OS_ERR_EVENT_TYPE},
        {"abort wrong kind", [&] { INT8U e = kUnset; OSQPendAbort(sem, 1, &e); return e; }, 0, 0, OS_ERR_EVENT_TYPE},
        {"abort null", [&] { INT8U e = kUnset; OSQPendAbort(nullptr, 1, &e); return e; }, 0, 0, OS_ERR_PEVENT_NULL},
        {"abort null err", [&] { return OSQPendAbort(q, 1, nullptr); }, 0, 0, 0},
        {"pend null err, a message held", [&] { return static_cast<INT8U>(OSQPend(q, 0, nullptr) == nullptr); }, 0, 0, 1},
        {"pend null at isr", [&] { INT8U e = kUnset; OSQPend(nullptr, 0, &e); return e; }, 1, 1, OS_ERR_PEVENT_NULL},
        {"create at isr", [&] { return static_cast<INT8U>(OSQCreate(slots_, 20u) == nullptr); }, 1, 0, 1},
        {"front null", [&] { return OSQPostFront(nullptr, msg(1)); }, 0, 0, OS_ERR_PEVENT_NULL},
        {"opt wrong kind", [&] { return OSQPostOpt(sem, msg(1), OS_POST_OPT_BROADCAST); }, 0, 0, OS_ERR_EVENT_TYPE},
        {"flush null", [&] { return OSQFlush(nullptr); }, 0, 0, OS_ERR_PEVENT_NULL},
        {"query null, null record", [&] { return OSQQuery(nullptr, nullptr); }, 0, 0, OS_ERR_PEVENT_NULL},
        {"del null err", [&] { return static_cast<INT8U>(OSQDel(q, OS_DEL_NO_PEND, nullptr) == q); }, 0, 0, 1},
        {"del null at isr", [&] { INT8U e = kUnset; OSQDel(nullptr, OS_DEL_NO_PEND, &e); return e; }, 1, 0, OS_ERR_PEVENT_NULL},
        {"del at isr", [&] { INT8U e = kUnset; OSQDel(q, OS_DEL_ALWAYS, &e); return e; }, 1, 0, OS_ERR_DEL_ISR},
        {"del wrong kind at isr", [&] { INT8U e = kUnset; OSQDel(sem, OS_DEL_ALWAYS, &e); return e; }, 1, 0, OS_ERR_EVENT_TYPE},
        {"del option 2", [&] { INT8U e = kUnset; OSQDel(q, 2, &e); return e; }, 0, 0, OS_ERR_INVALID_OPT},
    };
    for (const auto &c : cases) {
        INT8U got = kUnset;
        EXPECT_EQ(changes_of([&] { got = c.call(); }, c.isr, c.lock), "") << c.what;
        EXPECT_EQ(got, c.expected) << c.what;
    }
    // Message 1 must still be at the front after all the refusals, and the queue must still take a
    // post.
    OSQPost(q, msg(2));
    EXPECT_EQ(drain(q), "1,2");
}

} // namespace
