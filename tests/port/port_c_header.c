/*
 * The port's header used from strict ISO C11 with nothing included before it:
 * it must declare what a C application calls, and those calls must link and
 * behave as from C++.
 */
#include "os_cpu.h"

void OSInitHookEnd(void) {}
void OSTaskCreateHook(OS_TCB *ptcb) { (void)ptcb; }
void OSTaskDelHook(OS_TCB *ptcb) { (void)ptcb; }
void OSTaskIdleHook(void) {}
void OSTaskStatHook(void) {}
void OSTaskSwHook(void) {}
void OSTimeTickHook(void) {}

static void some_task(void *p_arg) { (void)p_arg; }
static void some_isr(void) {}

/* The first failed expectation; the exit status carries it, since stdio is
 * not included on purpose. */
static int failed;

static void expect(int ok, int what) {
    if (!ok && failed == 0) {
        failed = what;
    }
}

int main(void) {
    static OS_STK stk[16];
    int arg = 7;
    OS_STK *sp;
    expect(OSPortVersion() == 320u, 1);
    sp = OSTaskStkInit(some_task, &arg, &stk[15], 0u);
    /* Two pointers below the top word: one word each on i386, two on x86_64. */
    expect(sp == &stk[15] - 2u * (sizeof(void *) / sizeof(OS_STK)), 2);
    expect(stk[15] == 0u, 3);
    PC_IntVectSet(0u, some_isr);
    expect(PC_IntVectGet(0u) == 0, 4); /* line 0 cannot be set */
    expect(PC_IntVectGet(8u) == 0, 5);
    OSDisableInterruptFlag();
    expect(virtualInterruptFlag == 0u, 6);
    OSEnableInterruptFlag();
    expect(virtualInterruptFlag == 1u, 7);
    OSLog(42u);
    expect(taskLog[0] == 42u, 8);
    expect(OSPortThreadStackSize() > 0u, 9);
    expect(OSPortRaiseLine(8u) == -1, 10); /* no such line */
    expect(OSPortRaiseLine(1u) == -1, 11); /* no interrupt thread before OSInit */
    return failed;
}
