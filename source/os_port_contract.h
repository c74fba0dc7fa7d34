/*
 * os_port_contract.h - what the kernel needs from a port, in one place.
 *
 * A port turns the kernel into a running system: it gives every task an
 * execution context, owns the interrupt flag that is the kernel's critical
 * section, carries out the switches the kernel decides on and delivers
 * interrupts. Two ports implement this contract: the Linux port (src/, one
 * Linux thread per task) and the deterministic simulation port (sim/, one
 * coroutine per task on one host thread). A third port implements the same
 * functions with the same duties; nothing else in the kernel changes. The
 * prototypes are in orvalk.h ("The port"); this header says, for each, what
 * it must do, in which context the kernel calls it and which kernel globals
 * it may touch, and it defines the one thing both ports share as code: the
 * initial stack frame.
 *
 * Ground rules for every function below
 *  - At most one context executes kernel code at any moment, and the port is
 *    what guarantees it. While the interrupt flag is clear no other task and
 *    no interrupt handler may run kernel code.
 *  - A port reads the kernel globals it needs but writes only the ones
 *    named here, and only where named. Everything else belongs to the
 *    kernel services.
 *  - A port function the kernel calls never calls back into a service that
 *    could schedule (OS_Sched, OSTimeDly, a pend, ...). The port's own
 *    contexts may: the interrupt sequence OSIntEnter / handler / OSIntExit,
 *    and the simulation port deleting a task whose body returned.
 *
 * OSDisableInterruptFlag / OSEnableInterruptFlag
 *   The kernel's critical section. Disable clears the (virtual) interrupt
 *   flag: from then on neither an interrupt handler nor another task runs
 *   until the flag is set again. Enable sets it; an interrupt held back
 *   meanwhile is delivered as soon as it is. No saved state and no nesting
 *   count: the first enable ends the section. The kernel never nests it.
 *   Context: any task, the interrupt sequence, main before OSStart.
 *   Globals: none of the kernel's.
 *
 * OSTaskStkInit(task, pdata, ptos, opt)
 *   Builds the task's initial frame below ptos (the highest usable element)
 *   and returns the new top of stack, which the kernel stores in
 *   OSTCBStkPtr. Both ports build exactly the frame of OS_StkFrameInit
 *   below and read it back with OS_StkFrameTask and OS_StkFrameArg. The
 *   frame must leave at least one non-zero word, so that OSTaskStkChk sees a
 *   created task's stack as used. opt is the creation's option word.
 *   Context: task level or main, interrupts enabled; the priority is
 *   already reserved, the control block not yet taken.
 *   Globals: none.
 *
 * OSInitHookBegin
 *   The first step of OSInit. Forgets every context of a previous run (a
 *   port that supports a second OSInit in one process) and prepares what the
 *   port needs before the first task is created: its threads or contexts,
 *   the interrupt lines, line 0 bound to OSTimeTick.
 *   Context: main, before any other kernel call.
 *   Globals: none (the kernel resets its own right after).
 *
 * OSTCBInitHook(ptcb)
 *   Gives the task of ptcb its execution context, from the frame at
 *   ptcb->OSTCBStkPtr. The task does not run yet; it first runs when a
 *   switch (or OSStartHighRdy) makes it current, and then calls the entry
 *   with its argument. ptcb is an element of OSTCBTbl; a block reused after
 *   a deletion replaces the deleted task's context.
 *   Context: OS_TCBInit, interrupts enabled, the block filled but not yet
 *   in OSTCBList or OSTCBPrioTbl.
 *   Globals: reads OSTCBTbl and the block's fields; writes nothing.
 *
 * OSStartHighRdy
 *   Starts multitasking. OSStart has already set OSTCBHighRdy = OSTCBCur
 *   and OSPrioCur = OSPrioHighRdy. The port sets OSRunning to 1, calls
 *   OSTaskSwHook once (outgoing and incoming the same task), starts the
 *   clock tick on interrupt line 0 and runs the task of OSTCBCur.
 *   Context: main, once, interrupts enabled.
 *   Globals: writes OSRunning (and may write OSTCBCur / OSPrioCur with the
 *   values they already have). Does not return while the system runs (the
 *   simulation port returns to its host, see os_sim.h).
 *
 * OSCtxSw
 *   A switch request from task level. The kernel has chosen OSTCBHighRdy /
 *   OSPrioHighRdy and counted the switch; the port carries it out: one call
 *   of OSTaskSwHook while OSTCBCur still names the outgoing task, then
 *   OSTCBCur = OSTCBHighRdy and OSPrioCur = OSPrioHighRdy, and the incoming
 *   task runs. The caller continues after OSCtxSw when it is switched back
 *   to, with the interrupt flag as it left it (clear: OS_Sched leaves the
 *   critical section after the call).
 *   Context: OS_Sched only, inside the kernel's critical section, at task
 *   level, scheduler not locked. A caller with a pend bit in its
 *   OSTCBStat is a waiting service: once OS_Sched returns to it, it enters
 *   one more critical section to read how the wait ended before it returns
 *   to its caller (the Linux port relies on it to keep the mask blocked
 *   across that leave and enter).
 *   Globals: writes OSTCBCur and OSPrioCur at the switch. A port that
 *   carries the switch out later, in a context of its own (the Linux port's
 *   schedule thread), may decide again from the ready list with
 *   OS_SchedNew and OSTCBHighRdy = OSTCBPrioTbl[OSPrioHighRdy] first,
 *   since an interrupt may have changed the choice in between.
 *
 * OSIntCtxSw
 *   A switch request from OSIntExit at the outermost interrupt exit: as
 *   OSCtxSw, but the interrupted task is the outgoing one and the switch
 *   happens when the interrupt sequence ends instead of returning to it.
 *   Context: OSIntExit only, inside the kernel's critical section,
 *   OSIntNesting already back at 0, scheduler not locked.
 *   Globals: as OSCtxSw.
 *
 * OSFatalMisuse(what)
 *   Ends the system at once on a misuse that the service cannot refuse with
 *   an error code (OSTimeDly at interrupt level, before OSStart or by the
 *   idle task, which returns nothing); what is one line naming the service
 *   and the misuse.
 *   The Linux port ends as on its own faults: "Orvalk FATAL: <what> in the
 *   <thread>", the fatal hook (the console restores the terminal), every
 *   thread ended, the process ended as by SIGABRT. A port that cannot end
 *   the system (the simulation port, whose host is a test) records the
 *   fault and returns; the kernel then returns from the service without
 *   having changed anything.
 *   Context: any, interrupts enabled.
 *   Globals: none.
 *
 * What the port calls in the kernel
 *  - An interrupt runs OSIntEnter, the line's handler, OSIntExit, in that
 *    order, with the interrupt flag set, while no task executes kernel code;
 *    the clock tick is line 0 and its handler is OSTimeTick (the Linux
 *    port: OS_TICKS_PER_SEC times a second; the simulation port: whenever
 *    the test raises one).
 *  - OSTaskSwHook exactly once per switch carried out (see OSCtxSw), and once
 *    at the start.
 *  - Nothing else: the other application hooks come from the kernel.
 *
 * The recorder's host side (os_rec.h)
 *   OSRecFlush writes a finished recording to its file; OS_RecHostEnv reads
 *   the environment that arms one at OSInit, OS_RecHostAtExit has the file
 *   written at exit, OS_RecHostClock is the recorder's default clock. The
 *   kernel makes no host call itself: both ports carry these as they are
 *   (host/), and so may a third.
 *
 * OSInterruptsDisabled
 *   Only a kernel built with assertions (ORVALK_ASSERT, the simulation port
 *   and the test builds) calls it, to check its "pre: interrupts disabled"
 *   steps. Returns 1 while the calling context holds the critical section.
 *   A port whose kernel is built without assertions need not supply it.
 *
 * Plain C11 and C++20 with C linkage, like orvalk.h.
 */
#ifndef ORVALK_OS_PORT_CONTRACT_H
#define ORVALK_OS_PORT_CONTRACT_H

#include <string.h>

#include "orvalk.h"

#ifdef __cplusplus
extern "C" {
#endif

BOOLEAN OSInterruptsDisabled(void);

/* ------------------------------------------------------------------------ */
/* The initial stack frame                                                   */
/* ------------------------------------------------------------------------ */
/* Two pointers right below ptos, each stored as whole OS_STK words, low
 * word first: the task's argument on top, its entry below it; the new top of
 * stack is the entry. On i386 that is ptos[-1] = pdata, ptos[-2] = entry; on
 * x86_64 a pointer takes two words, pdata at ptos[-2..-1], the entry at
 * ptos[-4..-3]. Neither port executes on this stack: the frame only carries
 * the entry and argument to OSTCBInitHook, and its words mark the stack as
 * used from the top. */

/* OS_STK words one pointer takes in the frame. */
#define OS_STK_FRAME_PTR_WORDS (sizeof(void *) / sizeof(OS_STK))

static inline OS_STK *OS_StkFrameInit(OS_TASK_FN task, void *pdata, OS_STK *ptos) {
    OS_STK *p = ptos - OS_STK_FRAME_PTR_WORDS;
    memcpy(p, &pdata, sizeof pdata);
    p -= OS_STK_FRAME_PTR_WORDS;
    memcpy(p, &task, sizeof task);
    return p;
}

/* The entry and argument of the frame whose top is sp (OSTCBStkPtr). */
static inline OS_TASK_FN OS_StkFrameTask(const OS_STK *sp) {
    OS_TASK_FN task;
    memcpy(&task, sp, sizeof task);
    return task;
}

static inline void *OS_StkFrameArg(const OS_STK *sp) {
    void *pdata;
    memcpy(&pdata, sp + OS_STK_FRAME_PTR_WORDS, sizeof pdata);
    return pdata;
}

#ifdef __cplusplus
}
#endif

#endif /* ORVALK_OS_PORT_CONTRACT_H */
