/*
 * os_cpu.h - the Linux port of Orvalk, version 3.20: a simulated processor
 * made of threads and signals.
 *
 * Every kernel task runs in a Linux thread of its own; a schedule thread
 * carries out every switch and an interrupt thread plays interrupt entry for
 * eight interrupt lines. docs/linux-port.md explains how one task at a time
 * is guaranteed. The port's functions and globals have C linkage; this header
 * is plain C11 and C++20.
 *
 * Callable by applications: PC_IntVectSet/PC_IntVectGet (any time after
 * OSInit), OSPortVersion (any time), OSPortSetFatalHook (any time),
 * OSPortThreadStackPeak (any time), OSPortIdleWait (the idle hook),
 * OSPortRaiseLine (any time after OSInit, any thread). Kernel services may
 * be called only from tasks, interrupt handlers and, before OSStart, the
 * thread that called OSInit; a host thread reaches tasks by raising an
 * interrupt line (OSPortRaiseLine, or a signal to the process) whose
 * handler posts. Everything else is called by the kernel,
 * by the system library as a signal or exit handler, or by the port itself.
 */
#ifndef ORVALK_OS_CPU_H
#define ORVALK_OS_CPU_H

#include <signal.h>

#include "orvalk.h"
#include "os_point.h"

/* sigset_t is POSIX, not ISO C: a C application built in strict ISO mode
 * (-std=c11, no feature macro) does not see the port's signal sets, which only
 * the port itself and its tests use. */
#if defined(__cplusplus) || defined(_POSIX_C_SOURCE)
#define ORVALK_HAVE_SIGSET 1
#else
#define ORVALK_HAVE_SIGSET 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Interrupt flag, the port's lock, trace, switch log                        */
/* ------------------------------------------------------------------------ */

/* 1 = interrupts enabled. One flag for the whole simulated processor. */
extern volatile BOOLEAN virtualInterruptFlag;
/* SIGCONT and the eight interrupt-line signals (filled by OSInitHookBegin). */
#if ORVALK_HAVE_SIGSET
extern sigset_t interruptSignalSet;
#endif
/* Linux thread id of the interrupt thread (0 before OSInitHookBegin). */
extern INT32S hInterruptThread;
/* Id of the System V semaphore set (key 1) behind the port's lock. */
extern INT32S criticalSection;
/* Priorities of the last 16 tasks continued by the schedule thread, [0] newest. */
extern INT16U taskLog[16];

/* The port's lock between its two service threads: the set is created and set
 * to 1, enter and leave perform no operation (the port excludes its service
 * threads by other means, see docs/linux-port.md). */
void InitializeCriticalSection(INT32S *sema);
void EnterCriticalSection(INT32S *sema);
void LeaveCriticalSection(INT32S *sema);

/* Trace point. Writes to standard error only when debugLevel is in the build's
 * ORVALK_TRACE_LEVELS mask (0 by default: nothing is written). */
void DBGPRINT(INT32U debugLevel, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Records prio as the newest entry of taskLog. Schedule thread. */
void OSLog(INT16U prio);
/* 320: the port's version 3.20 times 100. Any time. */
INT16U OSPortVersion(void);

/* ------------------------------------------------------------------------ */
/* Start-up, task threads, shutdown                                          */
/* ------------------------------------------------------------------------ */

extern INT32S hMainThread;     /* the thread that called OSInit */
extern INT32S hScheduleThread; /* the schedule thread */
extern INT32S hScheduleEvent;  /* the switch-request signal: SIGCONT */
#if ORVALK_HAVE_SIGSET
extern sigset_t scheduleSignalSet;
#endif
/* Per priority: thread id of the task created at that priority (the task's own
 * priority; a task raised by priority inheritance keeps its entry). */
extern INT32S hTaskThread[OS_LOWEST_PRIO + 2u];
/* Per own priority: 1 while the task's thread is held, 0 while it may run. */
extern INT8S taskSuspended[OS_LOWEST_PRIO + 2u];

/* Handler of SIGINT (prints the line, exits once) and SIGTSTP (prints the
 * line, goes on). Installed by OSInitHookBegin. */
void CtrlBreakHandler(int ctrl);
/* Exit handler registered by OSInitHookBegin: ends every other thread of the
 * system; the process then ends with the status given to exit(), from
 * whichever thread exit() was called (docs/linux-port.md). */
void OSStopThreads(void);

/* ------------------------------------------------------------------------ */
/* Context switching                                                         */
/* ------------------------------------------------------------------------ */

extern volatile BOOLEAN scheduleSignalFlag;
#if ORVALK_HAVE_SIGSET
extern sigset_t oldScheduleSignalSet;
#endif

/* Marks a switch request pending. Run by the schedule thread itself for each
 * SIGCONT it takes with sigwaitinfo (SIGCONT keeps its default action). */
void OSScheduleEventHandler(int val);
/* Body of the schedule thread; never returns. */
void OSScheduleThread(int param);

/* ------------------------------------------------------------------------ */
/* Interrupts and the tick                                                   */
/* ------------------------------------------------------------------------ */

typedef void (*OS_ISR_FN)(void);

extern INT32S hInterruptEvent[8];   /* signal number of each line */
extern OS_ISR_FN interruptTable[8]; /* handler of each line */
extern volatile INT32S eventType;   /* signal of the interrupt received last */
extern volatile BOOLEAN interruptSignalFlag;
#if ORVALK_HAVE_SIGSET
extern sigset_t oldInterruptSignalSet;
#endif

/* Starts the 20 ms interval timer (main thread, from OSStartHighRdy). */
void OSTimeTickInit(void);
/* SIGALRM handler in the main thread: raises line 0. */
void OSTimeTickCallback(int para);
/* Handler of the eight line signals: records the line, marks it pending. In
 * any other thread than the interrupt thread it passes the signal on to it,
 * so a line signal sent to the process or raised by a task raises the line. */
void OSInterruptEventHandler(int val);
/* Body of the interrupt thread; never returns. */
void OSInterruptThread(int param);
/* Handler of a line without one of its own: "Got unsupported interrupt". */
void OSDummyISR(void);
/* Installs isr for line irq 1..7; line 0 (the tick) and irq > 7 change nothing. */
void PC_IntVectSet(INT8U irq, OS_ISR_FN isr);
/* The handler of line irq 0..7; null above 7. */
void *PC_IntVectGet(INT8U irq);

/* ------------------------------------------------------------------------ */
/* Port extensions                                                           */
/* ------------------------------------------------------------------------ */

/* Registers fn to run on a fatal fault in any thread of the system (a crash,
 * a stack overflow, abort), after the one-line report on standard error and
 * before every thread is ended. fn runs inside a signal handler: it must be
 * async-signal-safe (the console registers its terminal restore). Null
 * removes the hook. */
void OSPortSetFatalHook(void (*fn)(void));
/* Peak bytes ever used on the execution stack of the port thread with Linux
 * id tid (a task thread, the schedule or the interrupt thread); 0 for an id
 * that names no port thread. */
INT32U OSPortThreadStackPeak(INT32S tid);
/* Usable bytes of each port thread's execution stack (below it: a guard
 * region that faults on access). */
INT32U OSPortThreadStackSize(void);
/* For an application's idle hook, like a processor's halt instruction: the
 * idle task's thread sleeps until an interrupt (the tick, a line) has been
 * serviced, instead of spinning a core. Returns at once before OSStart,
 * outside a task or inside a critical section. */
void OSPortIdleWait(void);
/* Raises interrupt line 0..7 from any thread of the program: a task, an
 * interrupt handler, a host thread of main's or one that a task started
 * (kill(getpid(), ...) there would reach only that task's thread group, and
 * run the line's signal handler in the task). Line 0 is the clock tick,
 * counted from the clock: raising it adds no tick. Returns 0, or -1 with errno
 * EINVAL for a line above 7 and ESRCH before OSInit has made the interrupt
 * thread. Async-signal-safe. */
int OSPortRaiseLine(INT8U line);

#ifdef __cplusplus
}
#endif

#endif /* ORVALK_OS_CPU_H */
