/*
 * fdwait.h - a task waits for a host descriptor as it would wait for a
 * device (Linux port, Orvalk::fdwait).
 *
 * FdWait(fd, events, timeout, &ready) blocks the calling task until fd is
 * readable or writable, or for at most timeout ticks, exactly as a pend on a
 * semaphore does: the task is blocked in the kernel, so lower tasks, the
 * statistics task and the idle task run meanwhile. A host thread of this
 * library's own (started by FdWaitInit) watches every descriptor waited on
 * with poll(2) and, when one is ready, raises the interrupt line the
 * application gave FdWaitInit; that line's handler posts the waiting task's
 * semaphore. So the task is made ready by the kernel from an interrupt
 * handler, as for any peripheral, and the recorder shows the interrupt on
 * that line. The host thread never calls a kernel service, only
 * OSPortRaiseLine.
 *
 * At most FDWAIT_MAX waits at once, by any number of tasks (each task waits
 * on one descriptor at a time; two tasks may wait on the same descriptor).
 * The table of waits is fixed: nothing is allocated after FdWaitInit.
 *
 * Not modelled: a descriptor closed while a task waits on it is seen only
 * if poll(2) reports it (POLLNVAL, once the number is free); close a
 * descriptor only after its waits have ended.
 */
#ifndef ORVALK_FDWAIT_H
#define ORVALK_FDWAIT_H

#include "orvalk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Waits that may be in progress at once (one semaphore each). */
#define FDWAIT_MAX 16u

/* What to wait for (events) and what was found (ready). */
#define FDWAIT_READ 0x01u  /* data to read, or the end of the stream */
#define FDWAIT_WRITE 0x02u /* room to write */

/* Result codes beside OS_ERR_NONE and the kernel's own (the kernel's codes
 * end below 200). */
#define FDWAIT_ERR_HOST 220u  /* the descriptor failed: errno says why */
#define FDWAIT_ERR_FULL 221u  /* FDWAIT_MAX waits are in progress already */
#define FDWAIT_ERR_LINE 222u  /* FdWaitInit: line 0, above 7, or one with a handler */
#define FDWAIT_ERR_STATE 223u /* FdWait before FdWaitInit; FdWaitInit twice or after OSStart */

/* Takes interrupt line 1..7 for the wake-ups (its handler is installed
 * here), creates the FDWAIT_MAX semaphores and starts the watching thread.
 * After OSInit and before OSStart, from the thread that called OSInit (a
 * host thread a task starts would run only while that task runs).
 * OS_ERR_NONE; FDWAIT_ERR_LINE; FDWAIT_ERR_STATE; OS_ERR_PEVENT_NULL (not
 * enough event blocks, OS_MAX_EVENTS); FDWAIT_ERR_HOST (the thread or its
 * wake-up descriptor could not be made: errno). A refused call takes
 * nothing. */
INT8U FdWaitInit(INT8U line);

/* Waits until fd is ready for one of events (FDWAIT_READ, FDWAIT_WRITE or
 * both), at most timeout ticks (0: for ever). From a task.
 *  OS_ERR_NONE       ready: *ready (when not null) has the bits found;
 *                    FDWAIT_READ also at the end of a stream (a read then
 *                    returns 0);
 *  OS_ERR_TIMEOUT    nothing within timeout ticks;
 *  FDWAIT_ERR_HOST   the descriptor failed, errno says why: EBADF (not an
 *                    open descriptor: poll's POLLNVAL, or fd < 0), a
 *                    socket's pending error (POLLERR; taken from the
 *                    socket, as a read would take it), EPIPE (waiting to
 *                    write where the reader has gone: POLLERR or POLLHUP);
 *  OS_ERR_INVALID_OPT events is 0 or has other bits;
 *  OS_ERR_PEND_ISR   called from an interrupt handler;
 *  OS_ERR_PEND_LOCKED called with the scheduler locked;
 *  FDWAIT_ERR_FULL, FDWAIT_ERR_STATE (above).
 * The task's errno is changed only for FDWAIT_ERR_HOST. */
INT8U FdWait(int fd, INT8U events, INT16U timeout, INT8U *ready);

#ifdef __cplusplus
}
#endif

#endif /* ORVALK_FDWAIT_H */
