// Misuse that would corrupt the kernel: a service called where it has no task
// to act on (before OSStart, at interrupt level), a deletion that would leave
// a mutex with a dead owner or a task running on a freed block, a creation
// without a function or a stack, a queue without slots. Each is refused with
// a code and changes nothing, or, where the service returns nothing, ends
// the system with one line (on this port: a fault with that line, and the
// service returns having changed nothing).
#include <functional>
#include <string>

#include "orvalk_test.h"

using namespace orvalk_test;

namespace {

constexpr INT8U kUnset = 0xEEu;
// In a row's `code`: the call returns nothing and must end the system.
constexpr INT8U kEnds = 0xEFu;

class Misuse : public KernelTest {};

struct Row {
    const char *what;
    std::function<INT8U()> call; // the code the service gave
    INT8U code;                  // expected, or kEnds
    const char *line;            // the fault's text when code is kEnds
};

// Runs each row against an unchanged kernel: the expected code or fatal
// line, and nothing changed. Callable from the host, a task or a handler.
void expect_refused(const std::vector<Row> &rows) {
    for (const Row &r : rows) {
        const KernelSnapshot before = KernelSnapshot::take();
        const INT8U got = r.call();
        EXPECT_EQ(diff(before, KernelSnapshot::take()), "") << r.what;
        if (r.code == kEnds) {
            EXPECT_EQ(OSSimFaultCount(), 1u) << r.what << " did not end the system";
            EXPECT_EQ(std::string(OSSimFaultText()), r.line) << r.what;
            OSSimFaultClear();
        } else {
            EXPECT_EQ(got, r.code) << r.what;
            EXPECT_EQ(OSSimFaultCount(), 0u) << r.what << ": " << OSSimFaultText();
        }
    }
}

template <class F>
std::function<INT8U()> with_err(F f) {
    return [f] {
        INT8U err = kUnset;
        f(&err);
        return err;
    };
}

INT8U g_name[OS_TASK_NAME_SIZE];
void *g_slots[4];
int g_msg = 1;

// Every service that acts on its caller, from main before OSStart, with
// objects that could satisfy a pend at once: there is no task yet to take
// what they offer, nor one to wait.
TEST_F(Misuse, ServicesOfTheCallerBeforeStartAreRefused) {
    OS_EVENT *sem = OSSemCreate(1u);
    OS_EVENT *mbox = OSMboxCreate(&g_msg);
    OS_EVENT *q = OSQCreate(g_slots, 4u);
    ASSERT_EQ(OSQPost(q, &g_msg), OS_ERR_NONE);
    INT8U err = kUnset;
    OS_EVENT *mutex = OSMutexCreate(9u, &err);
    OS_FLAG_GRP *grp = OSFlagCreate(1u, &err);
    ASSERT_EQ(spawn(20, [] { park(); }), OS_ERR_NONE);
    const std::vector<Row> rows = {
        {"OSTimeDly", [] { OSTimeDly(1u); return kUnset; }, kEnds, "OSTimeDly called before OSStart"},
        {"OSTimeDlyHMSM", [] { return OSTimeDlyHMSM(0u, 0u, 1u, 0u); }, OS_ERR_NOT_STARTED, nullptr},
        {"OSSemPend", with_err([=](INT8U *e) { OSSemPend(sem, 0u, e); }), OS_ERR_NOT_STARTED, nullptr},
        {"OSMboxPend", with_err([=](INT8U *e) { (void)OSMboxPend(mbox, 0u, e); }), OS_ERR_NOT_STARTED,
         nullptr},
        {"OSQPend", with_err([=](INT8U *e) { (void)OSQPend(q, 0u, e); }), OS_ERR_NOT_STARTED, nullptr},
        {"OSMutexPend", with_err([=](INT8U *e) { OSMutexPend(mutex, 0u, e); }), OS_ERR_NOT_STARTED,
         nullptr},
        {"OSMutexAccept", with_err([=](INT8U *e) { (void)OSMutexAccept(mutex, e); }),
         OS_ERR_NOT_STARTED, nullptr},
        {"OSMutexPost", [=] { return OSMutexPost(mutex); }, OS_ERR_NOT_STARTED, nullptr},
        {"OSFlagPend",
         with_err([=](INT8U *e) { (void)OSFlagPend(grp, 1u, OS_FLAG_WAIT_SET_ANY, 0u, e); }),
         OS_ERR_NOT_STARTED, nullptr},
        {"OSFlagPendGetFlagsRdy", [] { (void)OSFlagPendGetFlagsRdy(); return kUnset; }, kEnds,
         "OSFlagPendGetFlagsRdy called before OSStart"},
        {"OSTaskSuspend self", [] { return OSTaskSuspend(OS_PRIO_SELF); }, OS_ERR_NOT_STARTED, nullptr},
        {"OSTaskDel self", [] { return OSTaskDel(OS_PRIO_SELF); }, OS_ERR_NOT_STARTED, nullptr},
        {"OSTaskDelReq self", [] { return OSTaskDelReq(OS_PRIO_SELF); }, OS_ERR_NOT_STARTED, nullptr},
        {"OSTaskNameGet self", with_err([](INT8U *e) { (void)OSTaskNameGet(OS_PRIO_SELF, g_name, e); }),
         OS_ERR_NOT_STARTED, nullptr},
        {"OSTaskNameSet self", with_err([](INT8U *e) { OSTaskNameSet(OS_PRIO_SELF, g_name, e); }),
         OS_ERR_NOT_STARTED, nullptr},
        {"OSTaskStkChk self", [] { OS_STK_DATA d{}; return OSTaskStkChk(OS_PRIO_SELF, &d); },
         OS_ERR_NOT_STARTED, nullptr},
        {"OSTaskQuery self", [] { OS_TCB t{}; return OSTaskQuery(OS_PRIO_SELF, &t); },
         OS_ERR_NOT_STARTED, nullptr},
        // The checks that come first still decide first.
        {"OSTimeDly of no ticks", [] { OSTimeDly(0u); return OS_ERR_NONE; }, OS_ERR_NONE, nullptr},
        {"OSTimeDlyHMSM of 60 minutes", [] { return OSTimeDlyHMSM(0u, 60u, 0u, 0u); },
         OS_ERR_TIME_INVALID_MINUTES, nullptr},
        {"OSSemPend of a null event", with_err([](INT8U *e) { OSSemPend(nullptr, 0u, e); }),
         OS_ERR_PEVENT_NULL, nullptr},
        {"OSTaskDel of the idle task", [] { return OSTaskDel(OS_TASK_IDLE_PRIO); },
         OS_ERR_TASK_DEL_IDLE, nullptr},
        // Another task by its priority is fine before OSStart.
        {"OSTaskSuspend of an absent task", [] { return OSTaskSuspend(30u); }, OS_ERR_TASK_SUSPEND_PRIO,
         nullptr},
    };
    expect_refused(rows);
    OSStart();
    EXPECT_EQ(OSTaskDel(20u), OS_ERR_NONE) << "a task is deleted by its priority before and after";
}

// From an interrupt handler there is no task to delay: the interrupted task
// (20 here) would be taken out of the ready list instead.
TEST_F(Misuse, DelaysAtInterruptLevelAreRefused) {
    spawn(20, [] {
        OSSimInterrupt(
            [](void *) {
                expect_refused({
                    {"OSTimeDly", [] { OSTimeDly(3u); return kUnset; }, kEnds,
                     "OSTimeDly called at interrupt level"},
                    {"OSTimeDlyHMSM", [] { return OSTimeDlyHMSM(0u, 0u, 0u, 100u); }, OS_ERR_PEND_ISR,
                     nullptr},
                    {"OSTimeDlyHMSM of 1000 ms", [] { return OSTimeDlyHMSM(0u, 0u, 0u, 1000u); },
                     OS_ERR_TIME_INVALID_MS, nullptr},
                });
            },
            nullptr);
        note("20 runs on");
        OSTimeDly(1u);
        note("20 delayed");
        park();
    });
    OSStart();
    tick();
    EXPECT_EQ(run_log(), "20 runs on,20 delayed");
}

// The idle task must always be ready: a pend or a delay from its hook (a
// careless "save the processor" in OSTaskIdleHook) would leave the
// scheduler an empty ready list once every other task waits. Objects that
// could satisfy each pend at once show that the pend is refused as such,
// not only its wait.
TEST_F(Misuse, PendsAndDelaysByTheIdleTaskAreRefused) {
    static OS_EVENT *sem, *mbox, *q, *mutex;
    static OS_FLAG_GRP *grp;
    sem = OSSemCreate(1u);
    mbox = OSMboxCreate(&g_msg);
    q = OSQCreate(g_slots, 4u);
    ASSERT_EQ(OSQPost(q, &g_msg), OS_ERR_NONE);
    INT8U err = kUnset;
    mutex = OSMutexCreate(9u, &err);
    grp = OSFlagCreate(1u, &err);
    static bool ran;
    ran = false;
    hooks().on_task_idle = [] {
        if (ran) {
            return;
        }
        ran = true;
        expect_refused({
            {"OSTimeDly", [] { OSTimeDly(1u); return kUnset; }, kEnds, "OSTimeDly called by the idle task"},
            {"OSTimeDlyHMSM", [] { return OSTimeDlyHMSM(0u, 0u, 1u, 0u); }, OS_ERR_PEND_IDLE, nullptr},
            {"OSSemPend", with_err([](INT8U *e) { OSSemPend(sem, 0u, e); }), OS_ERR_PEND_IDLE, nullptr},
            {"OSMboxPend", with_err([](INT8U *e) { (void)OSMboxPend(mbox, 0u, e); }), OS_ERR_PEND_IDLE,
             nullptr},
            {"OSQPend", with_err([](INT8U *e) { (void)OSQPend(q, 0u, e); }), OS_ERR_PEND_IDLE, nullptr},
            {"OSMutexPend", with_err([](INT8U *e) { OSMutexPend(mutex, 0u, e); }), OS_ERR_PEND_IDLE,
             nullptr},
            {"OSFlagPend",
             with_err([](INT8U *e) { (void)OSFlagPend(grp, 1u, OS_FLAG_WAIT_SET_ANY, 0u, e); }),
             OS_ERR_PEND_IDLE, nullptr},
            // The checks that come first still decide first.
            {"OSTimeDly of no ticks", [] { OSTimeDly(0u); return OS_ERR_NONE; }, OS_ERR_NONE, nullptr},
            {"OSSemPend of a null event", with_err([](INT8U *e) { OSSemPend(nullptr, 0u, e); }),
             OS_ERR_PEVENT_NULL, nullptr},
            {"OSQPend of a semaphore", with_err([](INT8U *e) { (void)OSQPend(sem, 0u, e); }),
             OS_ERR_EVENT_TYPE, nullptr},
            {"OSTaskSuspend self", [] { return OSTaskSuspend(OS_PRIO_SELF); }, OS_ERR_TASK_SUSPEND_IDLE,
             nullptr},
        });
    };
    spawn(20, [] {
        note("20");
        OSTimeDly(1u);
        note("20 again");
        park();
    });
    OSStart();
    tick();
    EXPECT_TRUE(ran);
    EXPECT_EQ(run_log(), "20,20 again");
}

// A task that deletes itself with the scheduler locked would run on with
// its block freed (OSTCBCur naming a task that is not listed); by its own
// priority number as well as by OS_PRIO_SELF.
TEST_F(Misuse, SelfDeleteWithTheSchedulerLockedIsRefused) {
    spawn(20, [] {
        OSSchedLock();
        expect_refused({
            {"OSTaskDel self", [] { return OSTaskDel(OS_PRIO_SELF); }, OS_ERR_TASK_DEL_LOCKED, nullptr},
            {"OSTaskDel 20", [] { return OSTaskDel(20u); }, OS_ERR_TASK_DEL_LOCKED, nullptr},
        });
        OSSchedUnlock();
        note("20 still here");
        (void)OSTaskDel(OS_PRIO_SELF);
        note("20 ran after deleting itself");
    });
    OSStart();
    EXPECT_EQ(run_log(), "20 still here");
    EXPECT_EQ(OSTCBPrioTbl[20], nullptr) << "unlocked, the task deletes itself";
}

// Deleting the owner of a mutex would leave the mutex naming a freed block
// (whoever is created next at that priority would own it), and an owner
// raised to the PIP has its block under two priorities: both forms, by
// either priority, are refused while it owns the mutex, and allowed once it
// has posted.
TEST_F(Misuse, TheOwnerOfAMutexIsNotDeleted) {
    static OS_EVENT *m;
    INT8U err = kUnset;
    m = OSMutexCreate(9u, &err);
    spawn(30, [] {
        INT8U e = kUnset;
        OSMutexPend(m, 0u, &e);
        note("30 owns");
        OSTimeDly(5u);
        note(OSTCBCur->OSTCBPrio == 9u ? "30 raised" : "30 not raised");
        OSMutexPost(m);
        park();
    });
    OSStart();
    const std::vector<Row> plain = {
        {"OSTaskDel of the owner", [] { return OSTaskDel(30u); }, OS_ERR_TASK_DEL_MUTEX, nullptr},
    };
    expect_refused(plain);
    spawn(10, [] {
        INT8U e = kUnset;
        OSMutexPend(m, 0u, &e);
        note("10 owns");
        OSMutexPost(m);
        park();
    });
    ASSERT_EQ(OSTCBPrioTbl[9], OSTCBPrioTbl[30]) << "the owner runs raised";
    expect_refused({
        {"OSTaskDel of the raised owner", [] { return OSTaskDel(30u); }, OS_ERR_TASK_DEL_MUTEX, nullptr},
        {"OSTaskDel of the PIP", [] { return OSTaskDel(9u); }, OS_ERR_TASK_DEL_MUTEX, nullptr},
    });
    tick(5);
    EXPECT_EQ(run_log(), "30 owns,30 raised,10 owns");
    EXPECT_EQ(OSTaskDel(30u), OS_ERR_NONE) << "a task that owns nothing is deleted";
}

// A task without a function crashes at its first instruction, one without
// a stack at its creation; a queue without slots at its first post. With
// stack checking, a stack whose size runs past ptos (given in bytes) or
// whose ends are swapped would be cleared past the creator's array. The
// checks come after those of the priority.
TEST_F(Misuse, CreationWithoutAFunctionOrAStackIsRefused) {
    OSTCBPrioTbl[20] = OS_TCB_RESERVED;
    OS_TASK_FN fn = body_entry();
    void *arg = body_arg(30, [] { park(); });
    auto sized = [=](OS_STK *ptos, OS_STK *pbos, INT32U size, INT16U opt) {
        return [=] { return OSTaskCreateExt(fn, arg, ptos, 30u, 0u, pbos, size, nullptr, opt); };
    };
    auto ext = [=](OS_TASK_FN f, OS_STK *ptos, INT8U prio, OS_STK *pbos, INT16U opt) {
        return [=] { return OSTaskCreateExt(f, arg, ptos, prio, 0u, pbos, kTaskStkSize, nullptr, opt); };
    };
    constexpr INT16U kChk = OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR;
    const std::vector<Row> rows = {
        {"OSTaskCreate without a function", [=] { return OSTaskCreate(nullptr, arg, stack_top(30), 30u); },
         OS_ERR_TASK_NULL_PTR, nullptr},
        {"OSTaskCreate without a stack", [=] { return OSTaskCreate(fn, arg, nullptr, 30u); },
         OS_ERR_TASK_NULL_PTR, nullptr},
        {"OSTaskCreateExt without a function", ext(nullptr, stack_top(30), 30u, stack_bottom(30), 0u),
         OS_ERR_TASK_NULL_PTR, nullptr},
        {"OSTaskCreateExt without a stack", ext(fn, nullptr, 30u, stack_bottom(30), 0u),
         OS_ERR_TASK_NULL_PTR, nullptr},
        {"OSTaskCreateExt checking a stack without a bottom",
         ext(fn, stack_top(30), 30u, nullptr, OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR),
         OS_ERR_TASK_NULL_PTR, nullptr},
        {"OSTaskCreate without a function at a taken priority",
         [=] { return OSTaskCreate(nullptr, arg, nullptr, 20u); }, OS_ERR_PRIO_EXIST, nullptr},
        {"OSTaskCreate without a function at priority 64",
         [=] { return OSTaskCreate(nullptr, arg, nullptr, 64u); }, OS_ERR_PRIO_INVALID, nullptr},
        {"OSTaskCreateExt with the stack's size in bytes",
         sized(stack_top(30), stack_bottom(30), kTaskStkSize * sizeof(OS_STK), kChk),
         OS_ERR_TASK_STK_SIZE, nullptr},
        {"OSTaskCreateExt with a stack one element too large",
         sized(stack_top(30), stack_bottom(30), kTaskStkSize + 1u, kChk), OS_ERR_TASK_STK_SIZE, nullptr},
        {"OSTaskCreateExt with the stack's ends swapped",
         sized(stack_bottom(30), stack_top(30), kTaskStkSize, kChk), OS_ERR_TASK_STK_SIZE, nullptr},
        {"OSTaskCreateExt checking a stack without a bottom, of any size",
         sized(stack_top(30), nullptr, kTaskStkSize * 4u, kChk), OS_ERR_TASK_NULL_PTR, nullptr},
        {"OSQCreate without slots", [] { return static_cast<INT8U>(OSQCreate(nullptr, 4u) != nullptr); },
         0u, nullptr},
    };
    expect_refused(rows);
    // Without stack checking neither the bottom nor the size is used.
    EXPECT_EQ(sized(stack_top(30), nullptr, 0xFFFFFFFFu, OS_TASK_OPT_NONE)(), OS_ERR_NONE);
    EXPECT_EQ(OSTaskDel(30u), OS_ERR_NONE);
    EXPECT_EQ(sized(stack_top(30), stack_bottom(30), kTaskStkSize, kChk)(), OS_ERR_NONE)
        << "a stack of exactly its size";
}

} // namespace
