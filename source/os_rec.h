/*
 * os_rec.h - the run recorder: a timeline of task switches, interrupts,
 * ticks and the kernel calls that block, ready or time out a task, written
 * at the end of the run as trace-event JSON (the format the Perfetto UI and
 * chrome://tracing open; tools/trace2svg.py draws it as an SVG picture).
 *
 * Off by default. Switched on before OSStart, either by the environment
 * variable ORVALK_RECORD=<file> (read by OSInit; ORVALK_RECORD_CAPACITY=<n>
 * sets the number of slots) or by OSRecStart. While it is off, every
 * recording point in the kernel and the ports costs one predictable branch
 * on the global OSRecOn. A program that runs the kernel more than once (a
 * test program) gets one recording per run: an OSInit after OSStart writes
 * the recording of the run before.
 *
 * The buffer is a static array of OS_REC_MAX_RECORDS records; a recording
 * uses its first `capacity` slots and stops when they are full (the file's
 * metadata says so and counts the records that did not fit). The recording
 * path takes no lock, allocates nothing, calls no stdio and makes no system
 * call: a slot is claimed with one atomic increment and stamped by the
 * recorder's clock (CLOCK_MONOTONIC through the vDSO by default; the
 * simulation port installs its virtual clock). The file is written once, by
 * OSRecFlush: the recorder registers it with atexit, and a port may call it
 * again at its own end or after a fatal fault (a second call does nothing).
 *
 * Timestamps are nanoseconds of the recorder's clock; the file gives them in
 * microseconds from the start of the recording.
 *
 * Switch counts: the file gives, per lane, the switch records into it and
 * the kernel's own count (OSTCBCtxSwCtr) as it stood at the last of them.
 * The kernel counts a switch where it decides one; a port that decided a
 * switch twice, or counted one it did not carry out, shows as a lane whose
 * two counts differ: the file shows such decisions rather than hiding them.
 */
#ifndef ORVALK_OS_REC_H
#define ORVALK_OS_REC_H

#include "orvalk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Slots of the static buffer (36 bytes each on i386, 40 on x86_64). */
#define OS_REC_MAX_RECORDS (1024u * 1024u)
/* Slots used when ORVALK_RECORD gives no capacity of its own. */
#define OS_REC_DEFAULT_CAPACITY (256u * 1024u)
/* Longest output path, terminating zero included. */
#define OS_REC_PATH_SIZE 256u

/* Results of OSRecStart. */
#define OS_REC_ERR_NONE 0u
#define OS_REC_ERR_RUNNING 1u  /* multitasking has started: too late */
#define OS_REC_ERR_PATH 2u     /* null, empty or too long */
#define OS_REC_ERR_CAPACITY 3u /* 0 or above OS_REC_MAX_RECORDS */

/* Kinds of record. `prio` is the task the record is about; see each kind
 * for the other fields. */
#define OS_REC_START 1u     /* first task starts: prio2 = it */
#define OS_REC_SWITCH 2u    /* prio out, prio2 in; value = in's OSTCBCtxSwCtr */
#define OS_REC_INT_ENTER 3u /* line = line, value = nesting after entry */
#define OS_REC_INT_EXIT 4u  /* line = line, value = nesting before exit */
#define OS_REC_TICK 5u      /* value = OSTime after the tick */
#define OS_REC_PEND 6u      /* prio blocks on an object; value = timeout */
#define OS_REC_PEND_END 7u  /* prio's wait ended; err = its result */
#define OS_REC_READY 8u     /* a post (or delete, abort) readies prio; err */
#define OS_REC_TIMEOUT 9u   /* the tick ends prio's pend as timed out */
#define OS_REC_DELAY 10u    /* prio delays; value = ticks */
#define OS_REC_WAKE 11u     /* a delay of prio ends (tick or resume) */
#define OS_REC_SUSPEND 12u  /* prio suspended */
#define OS_REC_RESUME 13u   /* prio resumed */
#define OS_REC_CREATE 14u   /* task prio created */
#define OS_REC_DELETE 15u   /* task prio deleted */
#define OS_REC_CPU 16u      /* statistics task: value = OSCPUUsage */

/* `prio2` of a kernel-call record: who made the call, a task's priority or
 * one of these. */
#define OS_REC_BY_ISR 255u  /* an interrupt handler */
#define OS_REC_BY_MAIN 254u /* the start-up code, before OSStart */

/* `task` of a record about no task. */
#define OS_REC_NO_TASK 255u

/* Object kinds in `obj_kind`: the OS_EVENT_TYPE_* values, or this one. */
#define OS_REC_OBJ_NONE 0u
#define OS_REC_OBJ_FLAG 5u

/* One record. A task keeps the lane of the priority it was created at, also
 * while a mutex raises it or after OSTaskChangePrio: records name its control
 * block (`task`) besides its priority at the time. `name` is the object's name at the time of the
 * record (empty when there is none). */
typedef struct os_rec {
    INT64U ts;   /* nanoseconds of the recorder's clock */
    INT8U kind;  /* OS_REC_*; 0 while the slot is being written */
    INT8U prio;  /* the task the record is about */
    INT8U prio2; /* switches: the incoming task; kernel calls: who (see above) */
    INT8U line;  /* interrupts: the line */
    INT8U obj_kind;
    INT8U err;
    INT8U task;   /* index in OSTCBTbl of `prio`'s task, OS_REC_NO_TASK if none */
    INT8U task2;  /* switches: index of the incoming task */
    INT32U value; /* see the kinds; object records: the message count */
    INT8U name[OS_EVENT_NAME_SIZE];
} OS_REC;

/* 1 while recording. Read on every recording point; written only by
 * OSRecStart and OSRecFlush. */
extern volatile BOOLEAN OSRecOn;

/* Starts recording into the first `capacity` slots, to be written to
 * `path` at the end. Before OSStart only (a task or the start-up code);
 * discards anything recorded before. Overrides ORVALK_RECORD. Returns
 * OS_REC_ERR_NONE, OS_REC_ERR_RUNNING, OS_REC_ERR_PATH or
 * OS_REC_ERR_CAPACITY (nothing changes then). */
INT8U OSRecStart(const char *path, INT32U capacity);

/* Stops recording and writes the file, once: later calls (and calls while
 * nothing is recorded) do nothing. Uses only open/write/close and a static
 * buffer, so a port may call it from a signal handler after every other
 * thread is held or ended. Returns 1 when a file was written. */
BOOLEAN OSRecFlush(void);

/* Replaces the recorder's clock (nanoseconds, never decreasing); null
 * restores CLOCK_MONOTONIC. For a port with a clock of its own. */
typedef INT64U (*OS_REC_CLOCK)(void);
void OSRecClockSet(OS_REC_CLOCK clock);

/* Reading the buffer back (tests): the number of slots claimed, including
 * those that did not fit, and a copy of record i (0 when i is not a
 * written slot). */
INT32U OSRecCount(void);
INT32U OSRecDropped(void);
BOOLEAN OSRecGet(INT32U i, OS_REC *out);

/* ---- Port interface: the ports call these, each guarded by OSRecOn ---- */

/* The schedule step, before OSTCBCur changes: from = the outgoing task
 * (null at the first start), to = the incoming one. */
void OSRecSwitch(const OS_TCB *from, const OS_TCB *to);
/* Interrupt entry, after OSIntEnter; exit, before OSIntExit. */
void OSRecIntEnter(INT8U line);
void OSRecIntExit(INT8U line);

/* ---- Kernel-internal --------------------------------------------------- */

/* Called by OSInit: arms the recorder from ORVALK_RECORD unless OSRecStart
 * already did. */
void OS_RecInit(void);
/* A task record (not an object). */
void OS_RecTask(INT8U kind, const OS_TCB *ptcb, INT32U value);
/* A record of an event object (pevent) or flag group (pgrp, cast). */
void OS_RecEvent(INT8U kind, const OS_TCB *ptcb, const OS_EVENT *pevent, INT8U err);
void OS_RecFlag(INT8U kind, const OS_TCB *ptcb, const OS_FLAG_GRP *pgrp, INT8U err);
/* The tick ends ptcb's pend: a TIMEOUT record naming its object. */
void OS_RecTimeout(const OS_TCB *ptcb);
/* A record that names no task object directly (tick, processor usage). */
void OS_RecValue(INT8U kind, INT8U prio, INT32U value);

/* ---- Between the kernel and the host side ------------------------------ */
/* The kernel keeps the records and makes no host call. The host side
 * (host/, part of both ports) writes the file (OSRecFlush), reads the
 * environment, registers the exit handler and reads the host's clock; the
 * kernel calls it through the OS_RecHost functions. */

/* A finished recording as the writer gets it; the records themselves are
 * read with OSRecGet (0 for a slot still being written: incomplete). */
typedef struct os_rec_run {
    const char *path;
    INT32U capacity;
    INT32U count;          /* OSRecCount when the recording stopped */
    INT32U dropped;        /* OSRecDropped then */
    INT64U t0;             /* the recorder's clock at the start */
    INT64U t_stop;         /* the recorder's clock at the stop */
    BOOLEAN virtual_clock; /* 1: a port's clock (OSRecClockSet) */
    const INT8U *arm_lane; /* per control block, its task's lane at the start */
} OS_REC_RUN;

/* Stops recording and hands the recording to the writer: null when nothing
 * is armed or another writer holds it. OS_RecDone gives it back, written or
 * not: the recorder is unarmed then. */
const OS_REC_RUN *OS_RecTake(void);
void OS_RecDone(void);
/* Index in OSTCBTbl of ptcb's block, OS_REC_NO_TASK when it names none. */
INT8U OS_RecTaskIndex(const OS_TCB *ptcb);

/* Host side. ORVALK_RECORD's path (null when unset) and, in *capacity,
 * ORVALK_RECORD_CAPACITY when it is a valid count (else left as it is). */
const char *OS_RecHostEnv(INT32U *capacity);
/* Has OSRecFlush run at the process's exit; registers it once, however
 * often called. */
void OS_RecHostAtExit(void);
/* The host's clock: CLOCK_MONOTONIC in nanoseconds. */
INT64U OS_RecHostClock(void);

#ifdef __cplusplus
}
#endif

/* The kernel's recording point: one branch on OSRecOn when off. */
#define OS_REC(call)                                                                               \
    do {                                                                                           \
        if (__builtin_expect(OSRecOn != 0u, 0)) {                                                  \
            call;                                                                                  \
        }                                                                                          \
    } while (0)

#endif /* ORVALK_OS_REC_H */
