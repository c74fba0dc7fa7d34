// port_scenario_misuse.cpp - misuse of kernel services on the real port:
// from main before OSStart, from an interrupt handler, from the idle hook
// and from a task. The calls that can be refused return their code and
// leave the kernel consistent (misuse); a delay that has no task it may
// delay ends the system with one line, as a port fault does
// (misuse_delay_main, misuse_delay_isr, misuse_delay_idle).
#include <cstring>

#include "orvalk.h"
#include "os_cpu.h"
#include "scenario.h"

namespace {

alignas(16) INT8U g_area[4][32];
OS_MEM *g_mem;
OS_EVENT *g_sem;
OS_EVENT *g_mbox;
OS_EVENT *g_q;
void *g_slots[4];
int g_msg = 1;
OS_EVENT *g_mutex;
OS_FLAG_GRP *g_grp;
INT8U g_name[OS_TASK_NAME_SIZE];
std::atomic<int> g_isr_err{-1};
std::atomic<int> g_isr_dly{0};

void expect(const char *what, unsigned got, unsigned want) {
    CHECK(got == want, "%s: code %u, expected %u", what, got, want);
    const char *broken = OS_KernelCheck();
    CHECK(broken == nullptr, "%s left the kernel inconsistent: %s", what, broken);
}

void parked(void *) {
    for (;;) {
        OSTaskSuspend(OS_PRIO_SELF);
    }
}

// From main, before OSStart: nothing is there to wait, delay or be "self".
void misuse_in_main() {
    INT8U err = 0xEEu;
    OSSemPend(g_sem, 0, &err);
    expect("OSSemPend in main", err, OS_ERR_NOT_STARTED);
    (void)OSMboxPend(g_mbox, 0, &err);
    expect("OSMboxPend in main", err, OS_ERR_NOT_STARTED);
    (void)OSQPend(g_q, 0, &err);
    expect("OSQPend in main", err, OS_ERR_NOT_STARTED);
    OSMutexPend(g_mutex, 0, &err);
    expect("OSMutexPend in main", err, OS_ERR_NOT_STARTED);
    (void)OSFlagPend(g_grp, 1u, OS_FLAG_WAIT_SET_ANY, 0, &err);
    expect("OSFlagPend in main", err, OS_ERR_NOT_STARTED);
    expect("OSTimeDlyHMSM in main", OSTimeDlyHMSM(0, 0, 1, 0), OS_ERR_NOT_STARTED);
    expect("OSTaskSuspend(OS_PRIO_SELF) in main", OSTaskSuspend(OS_PRIO_SELF), OS_ERR_NOT_STARTED);
    expect("OSTaskDel(OS_PRIO_SELF) in main", OSTaskDel(OS_PRIO_SELF), OS_ERR_NOT_STARTED);
    OSTaskNameSet(OS_PRIO_SELF, g_name, &err);
    expect("OSTaskNameSet(OS_PRIO_SELF) in main", err, OS_ERR_NOT_STARTED);
    expect("OSTaskCreate without a function", OSTaskCreate(nullptr, nullptr, &g_stacks[30][kStkWords - 1], 30),
           OS_ERR_TASK_NULL_PTR);
    expect("OSTaskCreate without a stack", OSTaskCreate(parked, nullptr, nullptr, 30), OS_ERR_TASK_NULL_PTR);
    expect("OSQCreate without slots", OSQCreate(nullptr, 4) == nullptr ? 1u : 0u, 1u);
    (void)OSMemGet(g_mem, &err); // a full partition refuses every put first
    static INT8U elsewhere[32];
    expect("OSMemPut of a block of another area", OSMemPut(g_mem, elsewhere), OS_ERR_MEM_INVALID_PBLK);
    expect("OSMemPut off a block's start", OSMemPut(g_mem, &g_area[1][8]), OS_ERR_MEM_INVALID_PBLK);
    expect("OSMemCreate over another partition's area", OSMemCreate(&g_area[2], 2, sizeof g_area[0], &err) == nullptr ? err : 0u,
           OS_ERR_MEM_INVALID_ADDR);
    expect("OSTaskCreateExt with the stack's size in bytes",
           OSTaskCreateExt(parked, nullptr, &g_stacks[30][kStkWords - 1], 30, 30, &g_stacks[30][0], sizeof g_stacks[30],
                           nullptr, OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR),
           OS_ERR_TASK_STK_SIZE);
}

// From the idle hook, once: the idle task must stay ready, so neither a
// pend (of an object that could satisfy it at once) nor a delay is taken.
std::atomic<int> g_idle_sem_err{-1};
std::atomic<int> g_idle_dly_err{-1};
void pending_idle() {
    static bool done;
    if (!done) {
        done = true;
        INT8U err = 0xEEu;
        OSSemPend(g_sem, 0, &err);
        g_idle_sem_err = err;
        g_idle_dly_err = OSTimeDlyHMSM(0, 0, 0, 100);
    }
}

void delay_isr() {
    g_isr_err = OSTimeDlyHMSM(0, 0, 0, 100);
    g_isr_dly = 1;
}

void owner(void *) {
    INT8U err;
    OSMutexPend(g_mutex, 0, &err);
    CHECK(err == OS_ERR_NONE, "owner pend: %u", err);
    OSTimeDly(5); // deleted meanwhile? It must still own the mutex here.
    CHECK(OSTCBCur->OSTCBPrio == 9, "the owner was not raised (%u)", OSTCBCur->OSTCBPrio);
    OSMutexPost(g_mutex);
    parked(nullptr);
}

void waiter(void *) {
    INT8U err;
    OSMutexPend(g_mutex, 0, &err);
    CHECK(err == OS_ERR_NONE, "waiter pend: %u", err);
    OSMutexPost(g_mutex);
    parked(nullptr);
}

// From a task, after OSStart: itself under the scheduler lock, a mutex
// owner plain and raised; from an interrupt handler: a delay.
void misuse_task(void *) {
    check_cur(20);
    OSSchedLock();
    expect("OSTaskDel(OS_PRIO_SELF) with the scheduler locked", OSTaskDel(OS_PRIO_SELF), OS_ERR_TASK_DEL_LOCKED);
    OSSchedUnlock();
    check_cur(20);

    spawn(owner, 30);
    OSTimeDly(1); // 30 takes the mutex and delays
    expect("OSTaskDel of a mutex owner", OSTaskDel(30), OS_ERR_TASK_DEL_MUTEX);
    spawn(waiter, 10); // pends at once and raises 30 to 9
    CHECK(OSTCBPrioTbl[9] == OSTCBPrioTbl[30], "the owner was not raised");
    expect("OSTaskDel of a raised mutex owner", OSTaskDel(30), OS_ERR_TASK_DEL_MUTEX);
    expect("OSTaskDel of the raised owner's PIP", OSTaskDel(9), OS_ERR_TASK_DEL_MUTEX);
    OSTimeDly(8); // 30 posts, 10 takes and posts
    expect("OSTaskDel of the owner once it has posted", OSTaskDel(30), OS_ERR_NONE);

    PC_IntVectSet(2, delay_isr);
    CHECK(OSPortRaiseLine(2) == 0, "raising line 2");
    OSTimeDly(2);
    CHECK(g_isr_dly.load() == 1, "the handler did not run");
    expect("OSTimeDlyHMSM in an interrupt handler", static_cast<unsigned>(g_isr_err.load()), OS_ERR_PEND_ISR);
    g_idle_hook = pending_idle;
    OSTimeDly(2); // the idle task runs its hook
    expect("OSSemPend by the idle task", static_cast<unsigned>(g_idle_sem_err.load()), OS_ERR_PEND_IDLE);
    expect("OSTimeDlyHMSM by the idle task", static_cast<unsigned>(g_idle_dly_err.load()), OS_ERR_PEND_IDLE);
    expect("the semaphore the idle task pended on", OSSemAccept(g_sem), 1u);
    check_cur(20);
    pass();
}

int scenario_misuse() {
    OSInit();
    INT8U err;
    g_sem = OSSemCreate(1);
    g_mbox = OSMboxCreate(&g_msg);
    g_q = OSQCreate(g_slots, 4);
    g_mutex = OSMutexCreate(9, &err);
    g_grp = OSFlagCreate(1u, &err);
    g_mem = OSMemCreate(g_area, 4, sizeof g_area[0], &err);
    CHECK(g_mem != nullptr && g_mutex != nullptr && g_grp != nullptr && g_q != nullptr,
          "creating the objects");
    misuse_in_main();
    spawn(misuse_task, 20);
    OSStart();
    return 0;
}

void fatal_hook() { out("FATAL HOOK RAN\n"); }

// OSTimeDly returns nothing: without a task to delay it ends the system.
int scenario_misuse_delay_main() {
    OSInit();
    OSPortSetFatalHook(fatal_hook);
    out("READY\n");
    OSTimeDly(1);
    fail("OSTimeDly in main returned");
}

void delaying_isr() { OSTimeDly(3); }

void raiser(void *) {
    PC_IntVectSet(2, delaying_isr);
    out("READY\n");
    OSPortRaiseLine(2);
    OSTimeDly(50);
    fail("OSTimeDly in an interrupt handler did not end the system");
}

int scenario_misuse_delay_isr() {
    OSInit();
    OSPortSetFatalHook(fatal_hook);
    spawn(raiser, 20);
    OSStart();
    return 0;
}

void delaying_idle() { OSTimeDly(1); }

void sleeper(void *) {
    out("READY\n");
    g_idle_hook = delaying_idle;
    OSTimeDly(50);
    fail("OSTimeDly by the idle task did not end the system");
}

int scenario_misuse_delay_idle() {
    OSInit();
    OSPortSetFatalHook(fatal_hook);
    spawn(sleeper, 20);
    OSStart();
    return 0;
}

} // namespace

const Scenario kMisuseScenarios[] = {
    {"misuse", scenario_misuse},
    {"misuse_delay_main", scenario_misuse_delay_main},
    {"misuse_delay_isr", scenario_misuse_delay_isr},
    {"misuse_delay_idle", scenario_misuse_delay_idle},
    {nullptr, nullptr},
};
