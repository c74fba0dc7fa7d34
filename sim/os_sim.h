/*
 * os_sim.h - the deterministic simulation port.
 *
 * A second implementation of the port interface of orvalk.h, for unit tests
 * of the kernel and of applications. Every task runs as a coroutine on the
 * one host thread; nothing runs unless the test drives it, so every run of a
 * test takes exactly the same path.
 *
 * Principle of operation
 *  - The host context (the test's own code) plays two parts: before OSStart
 *    it is `main`; after OSStart it is the interrupt source and, at the same
 *    time, where control goes whenever the idle task runs. Each time the idle
 *    task leaves its critical section after raising OSIdleCtr, the port hands
 *    control back to the host. So OSStart, a tick or any other interrupt
 *    returns to the test exactly when every task but the idle task is blocked.
 *  - OSCtxSw and OSIntCtxSw carry the switch out at once, inside the caller's
 *    critical section: call OSTaskSwHook (OSTCBCur still names the outgoing
 *    task), set OSTCBCur = OSTCBHighRdy and OSPrioCur = OSPrioHighRdy, then
 *    resume the incoming coroutine. The outgoing task continues after its
 *    OSCtxSw call when it is switched back to.
 *  - Interrupts are raised explicitly: OSSimInterrupt runs OSIntEnter, the
 *    handler and OSIntExit on the caller's context, from the host or from
 *    inside a task (then OSIntNesting is above 0 inside the handler and a
 *    switch requested by OSIntExit suspends that task right there).
 *  - The virtual interrupt flag is a plain flag saved and restored with each
 *    coroutine, as a processor saves its flags register. The port counts
 *    enters and leaves and records a fault for: a leave without an enter, a
 *    nested enter, a switch request outside a critical section or while the
 *    scheduler is locked or at interrupt level, a switch to a priority with no
 *    task, an interrupt raised with interrupts disabled, a task body that
 *    returns, and a misuse the kernel ends the system for (OSFatalMisuse:
 *    the text is the kernel's line, and the service returns having changed
 *    nothing). Tests assert OSSimFaultCount() == 0. Tasks that go on for
 *    20 million critical sections without letting the host run (a task that
 *    never blocks) end the process with a message instead of hanging it.
 *  - Coroutine stacks come from a static pool, one per task control block;
 *    each OSTCBInitHook builds a fresh context. OSInitHookBegin forgets every
 *    coroutine, so each test can start from a fresh OSInit.
 *  - The task's own stack receives the same initial frame as the Linux port
 *    builds, OS_StkFrameInit of os_port_contract.h (i386: ptos[-1] = pdata,
 *    ptos[-2] = entry; x86_64: two words per pointer, pdata at ptos[-2..-1],
 *    entry at ptos[-4..-3]); the task body
 *    then runs on the pool stack, so the task's stack shows only that frame
 *    as used.
 *
 * After OSStart the host may also call task-level services directly: the idle
 * task is current whenever the host runs, so they act as if the idle task
 * called them (a switch they request runs the readied task at once and
 * returns to the host when only the idle task is ready again). The host must
 * never call a service that would make the idle task wait.
 *
 * OSSimPoint() (os_point.h) marks a place in a task where an interrupt may
 * arrive; it does nothing unless the explorer (os_explore.h) runs.
 *
 * All functions here are called from the host context unless stated.
 */
#ifndef ORVALK_OS_SIM_H
#define ORVALK_OS_SIM_H

#include "orvalk.h"
#include "os_point.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of host stack given to each task's coroutine. */
#define OS_SIM_CORO_STK_SIZE (128u * 1024u)

/* Interrupt handler run by OSSimInterrupt between OSIntEnter and OSIntExit. */
typedef void (*OS_SIM_ISR)(void *arg);

/* ---- Driving the system ------------------------------------------------ */

/* Raises one interrupt: OSIntEnter(); handler(arg); OSIntExit(). From the
 * host or from a task (interrupts must be enabled: a fault otherwise). Returns
 * when the interrupted context runs again: for the host, once every task but
 * the idle task is blocked. */
void OSSimInterrupt(OS_SIM_ISR handler, void *arg);

/* The same on a given interrupt line (0-7), as the recorder shows it;
 * OSSimInterrupt is line 1. */
void OSSimInterruptLine(INT8U line, OS_SIM_ISR handler, void *arg);

/* One clock tick: an interrupt on line 0 with OSTimeTick as the handler. It
 * also moves the recorder's virtual clock (1 us per critical section entered)
 * on to the next 20 ms boundary. When the explorer (os_explore.h) has
 * delivered a tick early, inside a task, this call takes it back and raises
 * none. */
void OSSimTick(void);

/* n clock ticks, one after the other. */
void OSSimTicks(INT32U n);

/* Raises ticks, one at a time, until one of them lets a task other than the
 * idle task run, or until max_ticks have been raised: virtual time jumps to
 * the next wake-up. Returns the number of ticks raised. */
INT32U OSSimTickUntilRun(INT32U max_ticks);

/* Lets the idle task make n passes of its loop (each raises OSIdleCtr and
 * calls OSTaskIdleHook). Only after OSStart, while the idle task is current;
 * a fault otherwise. Tasks made ready by those passes run before it returns. */
void OSSimIdle(INT32U n);

/* ---- Observing the port ------------------------------------------------ */

/* 1 while the virtual interrupt flag is set (interrupts enabled). */
BOOLEAN OSSimIntEnabled(void);
/* Number of OSDisableInterruptFlag / OSEnableInterruptFlag calls since
 * OSInitHookBegin. */
INT32U OSSimEnterCount(void);
INT32U OSSimLeaveCount(void);
/* Number of switches carried out (OSStartHighRdy's first start not counted). */
INT32U OSSimSwitchCount(void);
/* 1 when called from a task's coroutine, 0 from the host. Any context. */
BOOLEAN OSSimInTask(void);
/* Faults found since the last OSInitHookBegin or OSSimFaultClear, and the
 * text of the first one ("" when none). */
INT32U OSSimFaultCount(void);
const char *OSSimFaultText(void);
void OSSimFaultClear(void);

/* ---- Port interface (declared in orvalk.h; implemented here) ------------
 * OSDisableInterruptFlag, OSEnableInterruptFlag, OSTaskStkInit,
 * OSInitHookBegin, OSTCBInitHook, OSStartHighRdy (returns to the host once
 * the idle task first runs), OSCtxSw, OSIntCtxSw, OSFatalMisuse (records a
 * fault and returns), and OSInterruptsDisabled
 * for the kernel's assertions; os_port_contract.h states what each must do. */

#ifdef __cplusplus
}
#endif

#endif /* ORVALK_OS_SIM_H */
