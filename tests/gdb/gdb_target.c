/*
 * gdb_target.c - a program for the debugger tests: a known set of tasks and
 * kernel objects, then a stop in a task at orvalk_gdb_checkpoint.
 *
 * Built twice: with the Linux port and, with ORVALK_GDB_SIM, with the
 * simulation port. At the checkpoint:
 *   3 "Eager"       waiting on mutex "Lock", which raises its owner
 *   4 "Boss"        running at the mutex's inheritance priority 4 (created
 *                   at 5); owns "Lock"; created every other task
 *  12 "High"        waiting on semaphore "Gate" with a timeout of 1000 ticks
 *  15 "Sleeper"     delayed by 5000 ticks
 *  20 "Low"         waiting on "Gate" without timeout; it began waiting
 *                   first, and is served second all the same
 *  40 (no name)     waiting on "Gate" without timeout, served last; its
 *                   thread is named after its priority
 *  25 "Frozen"      suspended
 *  30 "FlagWaiter"  waiting on flag group "Flags" for all of 0x6, consuming
 * mailbox "Letters" holds one message, queue "Queue" one of 4, partition
 * "Pool" lends 2 of its 8 blocks. The program takes the empty hooks from
 * Orvalk::default_hooks except OSInitHookEnd, its own.
 *
 * Started as "gdb_target crash", Boss writes through a null pointer in
 * BossCrash at the checkpoint instead: the same tables, read from the core
 * file of a crash.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvalk.h"
#ifdef ORVALK_GDB_SIM
#include "os_sim.h"
#endif

#define STK 256u

static OS_STK BossStk[STK], HighStk[STK], SleeperStk[STK], LowStk[STK], AnonStk[STK], FrozenStk[STK],
    FlagStk[STK], EagerStk[STK];
static OS_EVENT *Gate, *Letters, *Queue, *Lock;
static OS_FLAG_GRP *Flags;
static OS_MEM *Pool;
static void *QueueSlots[4];
static INT32U PoolBlocks[8][8];
static int Letter = 42;
static volatile int InitHookRan;
volatile int BossReady;
/* Boss's stack as the kernel counts it, for the debugger's own count. */
volatile INT32U BossStkUsed, BossStkFree;

static int Crash;
/* Where BossCrash writes: volatile, so that the compiler keeps the store. */
static int *volatile CrashAt;

/* The debugger's breakpoint. */
void orvalk_gdb_checkpoint(void);
__attribute__((noinline)) void orvalk_gdb_checkpoint(void) { __asm__ volatile("" ::
                                                                                  : "memory"); }

__attribute__((noinline)) static void BossCrash(int value) {
    *CrashAt = value;
    __asm__ volatile("" ::
                         : "memory");
}

static void fail(const char *what, INT8U err) {
    printf("gdb_target: %s failed (%u)\n", what, err);
    exit(1);
}

/* The kernel takes names as INT8U text it does not change. */
static INT8U *text(const char *name) {
    static INT8U buf[OS_TASK_NAME_SIZE];
    strncpy((char *)buf, name, sizeof buf - 1u);
    return buf;
}

static void name_task(INT8U prio, const char *name) {
    INT8U err;
    OSTaskNameSet(prio, text(name), &err);
    if (err != OS_ERR_NONE) {
        fail("OSTaskNameSet", err);
    }
}

static void name_event(OS_EVENT *ev, const char *name) {
    INT8U err;
    if (ev == NULL) {
        fail("creating an event", 0u);
    }
    OSEventNameSet(ev, text(name), &err);
    if (err != OS_ERR_NONE) {
        fail("OSEventNameSet", err);
    }
}

/* name: null leaves the kernel's "?". */
static void create(OS_TASK_FN fn, OS_STK *stk, INT8U prio, const char *name) {
    INT8U err = OSTaskCreateExt(fn, NULL, &stk[STK - 1u], prio, prio, &stk[0], STK, NULL,
                                OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR);
    if (err != OS_ERR_NONE) {
        fail("OSTaskCreateExt", err);
    }
    if (name != NULL) {
        name_task(prio, name);
    }
}

static void High(void *p_arg) {
    INT8U err;
    (void)p_arg;
    for (;;) {
        OSSemPend(Gate, 1000u, &err);
    }
}

static void Low(void *p_arg) {
    INT8U err;
    (void)p_arg;
    for (;;) {
        OSSemPend(Gate, 0u, &err);
    }
}

static void Sleeper(void *p_arg) {
    (void)p_arg;
    for (;;) {
        OSTimeDly(5000u);
    }
}

static void Frozen(void *p_arg) {
    (void)p_arg;
    for (;;) {
        (void)OSTaskSuspend(OS_PRIO_SELF);
    }
}

static void FlagWaiter(void *p_arg) {
    INT8U err;
    (void)p_arg;
    for (;;) {
        (void)OSFlagPend(Flags, 0x6u, OS_FLAG_WAIT_SET_ALL | OS_FLAG_CONSUME, 0u, &err);
    }
}

static void Eager(void *p_arg) {
    INT8U err;
    (void)p_arg;
    for (;;) {
        OSMutexPend(Lock, 0u, &err);
    }
}

static void Boss(void *p_arg) {
    INT8U err;
    (void)p_arg;
    if (!InitHookRan) {
        fail("the application's own OSInitHookEnd", 0u);
    }
    Gate = OSSemCreate(0u);
    name_event(Gate, "Gate");
    Letters = OSMboxCreate(&Letter);
    name_event(Letters, "Letters");
    Queue = OSQCreate(QueueSlots, 4u);
    name_event(Queue, "Queue");
    if (OSQPost(Queue, &Letter) != OS_ERR_NONE) {
        fail("OSQPost", 0u);
    }
    Lock = OSMutexCreate(4u, &err);
    name_event(Lock, "Lock");
    OSMutexPend(Lock, 0u, &err);
    Flags = OSFlagCreate(0x1u, &err);
    OSFlagNameSet(Flags, text("Flags"), &err);
    Pool = OSMemCreate(PoolBlocks, 8u, sizeof PoolBlocks[0], &err);
    OSMemNameSet(Pool, text("Pool"), &err);
    (void)OSMemGet(Pool, &err);
    (void)OSMemGet(Pool, &err);

    /* Low waits first, the unnamed one next, High last: the wait list serves
     * by priority all the same. */
    create(Low, LowStk, 20u, "Low");
    OSTimeDly(1u);
    create(Low, AnonStk, 40u, NULL);
    OSTimeDly(1u);
    create(High, HighStk, 12u, "High");
    create(Sleeper, SleeperStk, 15u, "Sleeper");
    create(Frozen, FrozenStk, 25u, "Frozen");
    create(FlagWaiter, FlagStk, 30u, "FlagWaiter");
    create(Eager, EagerStk, 3u, "Eager");
    OSTimeDly(2u);
    {
        OS_STK_DATA stk;
        if (OSTaskStkChk(5u, &stk) != OS_ERR_NONE) {
            fail("OSTaskStkChk", 0u);
        }
        BossStkUsed = stk.OSUsed;
        BossStkFree = stk.OSFree;
    }
    BossReady = 1;
    if (Crash) {
        BossCrash(7);
    }
    orvalk_gdb_checkpoint();
    for (;;) {
        OSTimeDly(50u);
    }
}

void OSInitHookEnd(void) { InitHookRan = 1; }

int main(int argc, char **argv) {
    Crash = argc > 1 && strcmp(argv[1], "crash") == 0;
    OSInit();
    create(Boss, BossStk, 5u, "Boss");
    OSStart();
#ifdef ORVALK_GDB_SIM
    /* The simulation port's OSStart returns once every task waits. */
    while (!BossReady) {
        OSSimTick();
    }
#endif
    return 0;
}
