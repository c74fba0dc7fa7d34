/*
 * orvalk.h - the Orvalk real-time kernel, version 2.84.
 *
 * Every kernel type, constant, global and prototype lives here. The header is
 * plain C (C11) with C linkage so that C applications build against it; the
 * kernel itself is written in C++20 (source/orvalk.cpp gathers the service
 * files into one translation unit).
 *
 * Conventions every service follows:
 *  - an INT8U error code, returned or stored through `err`; 0 is success;
 *  - a service with an `err` parameter does nothing at all when `err` is null;
 *  - argument checks run in a fixed order and the first failing check decides,
 *    with nothing changed;
 *  - a priority addresses a task; 0 is the highest, 63 the lowest.
 *
 * Nothing in this header depends on the size of a pointer: OS_STK is a 32-bit
 * word on every target and all sizes are counted in elements or bytes.
 */
#ifndef ORVALK_H
#define ORVALK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Integer types ----------------------------------------------------- */
typedef uint8_t BOOLEAN;
typedef uint8_t INT8U;
typedef int8_t INT8S;
typedef uint16_t INT16U;
typedef int16_t INT16S;
typedef uint32_t INT32U;
typedef int32_t INT32S;
typedef uint64_t INT64U;
typedef double FP64;

typedef INT32U OS_STK;   /* one stack element; stacks grow toward lower addresses */
typedef INT32U OS_FLAGS; /* a set of 32 event flags */

/* ---- Configuration ----------------------------------------------------- */
#define OS_VERSION 284u

#define OS_LOWEST_PRIO 63u
#define OS_TASK_IDLE_PRIO (OS_LOWEST_PRIO)
#define OS_TASK_STAT_PRIO (OS_LOWEST_PRIO - 1u)
#define OS_MAX_TASKS 62u
#define OS_N_SYS_TASKS 2u
#define OS_MAX_EVENTS 128u
#define OS_MAX_QS 32u
#define OS_MAX_FLAGS 32u
#define OS_MAX_MEM_PART 32u
#define OS_RDY_TBL_SIZE 8u
#define OS_TICKS_PER_SEC 50u
#define OS_TASK_NAME_SIZE 16u
#define OS_EVENT_NAME_SIZE 16u
#define OS_FLAG_NAME_SIZE 16u
#define OS_MEM_NAME_SIZE 16u
#define OS_TASK_IDLE_STK_SIZE 512u
#define OS_TASK_STAT_STK_SIZE 512u
#define OS_TASK_IDLE_ID 65535u
#define OS_TASK_STAT_ID 65534u

/* ---- Special values ---------------------------------------------------- */
#define OS_PRIO_SELF 0xFFu
/* Marks a priority in OSTCBPrioTbl that is held without a usable task (a task
 * being created, or a mutex's inheritance priority). Never dereferenced. */
#define OS_TCB_RESERVED ((OS_TCB *)1)

/* Task status bits (OSTCBStat) */
#define OS_STAT_RDY 0x00u
#define OS_STAT_SEM 0x01u
#define OS_STAT_MBOX 0x02u
#define OS_STAT_Q 0x04u
#define OS_STAT_SUSPEND 0x08u
#define OS_STAT_MUTEX 0x10u
#define OS_STAT_FLAG 0x20u
#define OS_STAT_PEND_ANY (OS_STAT_SEM | OS_STAT_MBOX | OS_STAT_Q | OS_STAT_MUTEX | OS_STAT_FLAG)

/* Pend status (OSTCBStatPend) */
#define OS_STAT_PEND_OK 0u
#define OS_STAT_PEND_TO 1u
#define OS_STAT_PEND_ABORT 2u

/* Event types */
#define OS_EVENT_TYPE_UNUSED 0u
#define OS_EVENT_TYPE_MBOX 1u
#define OS_EVENT_TYPE_Q 2u
#define OS_EVENT_TYPE_SEM 3u
#define OS_EVENT_TYPE_MUTEX 4u
#define OS_EVENT_TYPE_FLAG 5u

/* Tick-step states */
#define OS_TICK_STEP_DIS 0u
#define OS_TICK_STEP_WAIT 1u
#define OS_TICK_STEP_ONCE 2u

/* Options: of task creation, deletion, pend abort, post, flag waits and posts */
#define OS_TASK_OPT_NONE 0x0000u
#define OS_TASK_OPT_STK_CHK 0x0001u
#define OS_TASK_OPT_STK_CLR 0x0002u
#define OS_DEL_NO_PEND 0u
#define OS_DEL_ALWAYS 1u
#define OS_PEND_OPT_NONE 0u
#define OS_PEND_OPT_BROADCAST 1u
#define OS_POST_OPT_NONE 0x00u
#define OS_POST_OPT_BROADCAST 0x01u
#define OS_POST_OPT_FRONT 0x02u
#define OS_POST_OPT_NO_SCHED 0x04u
#define OS_FLAG_WAIT_CLR_ALL 0u
#define OS_FLAG_WAIT_CLR_ANY 1u
#define OS_FLAG_WAIT_SET_ALL 2u
#define OS_FLAG_WAIT_SET_ANY 3u
#define OS_FLAG_CONSUME 0x80u
#define OS_FLAG_CLR 0u
#define OS_FLAG_SET 1u

/* ---- Error codes: the complete set; no other value is ever produced ---- */
#define OS_ERR_NONE 0u
#define OS_ERR_EVENT_TYPE 1u
#define OS_ERR_PEND_ISR 2u
#define OS_ERR_PMSG_NULL 3u
#define OS_ERR_PEVENT_NULL 4u
#define OS_ERR_POST_ISR 5u
#define OS_ERR_QUERY_ISR 6u
#define OS_ERR_INVALID_OPT 7u
/* A service that acts on the calling task (pend, delay, OS_PRIO_SELF) before OSStart. */
#define OS_ERR_NOT_STARTED 8u
#define OS_ERR_PDATA_NULL 9u
#define OS_ERR_TIMEOUT 10u
#define OS_ERR_NAME_TOO_LONG 11u
#define OS_ERR_PNAME_NULL 12u
#define OS_ERR_PEND_LOCKED 13u
#define OS_ERR_PEND_ABORT 14u
#define OS_ERR_DEL_ISR 15u
#define OS_ERR_CREATE_ISR 16u
/* A pend or delay by the idle task (OSTaskIdleHook), the one task always ready. */
#define OS_ERR_PEND_IDLE 17u
#define OS_ERR_MBOX_FULL 20u
#define OS_ERR_Q_FULL 30u
#define OS_ERR_Q_EMPTY 31u
#define OS_ERR_PRIO_EXIST 40u
#define OS_ERR_PRIO 41u
#define OS_ERR_PRIO_INVALID 42u
#define OS_ERR_SEM_OVF 50u
#define OS_ERR_TASK_CREATE_ISR 60u
#define OS_ERR_TASK_DEL_RESERVED 61u
#define OS_ERR_TASK_DEL_IDLE 62u
#define OS_ERR_TASK_DEL_REQ 63u
#define OS_ERR_TASK_DEL_ISR 64u
#define OS_ERR_TASK_NAME_TOO_LONG 65u
#define OS_ERR_TASK_NO_MORE_TCB 66u
#define OS_ERR_TASK_NOT_EXIST 67u
#define OS_ERR_TASK_NOT_SUSPENDED 68u
#define OS_ERR_TASK_OPT 69u
#define OS_ERR_TASK_RESUME_PRIO 70u
#define OS_ERR_TASK_SUSPEND_IDLE 71u
#define OS_ERR_TASK_SUSPEND_PRIO 72u
#define OS_ERR_TASK_WAITING 73u
/* The task owns a mutex: not deleted (OSTaskDelReq lets it release and delete itself). */
#define OS_ERR_TASK_DEL_MUTEX 74u
/* A task deleting itself with the scheduler locked: it would run on in a freed block. */
#define OS_ERR_TASK_DEL_LOCKED 75u
/* A null task function or stack (ptos; pbos when the options check or clear it). */
#define OS_ERR_TASK_NULL_PTR 76u
/* With stack checking, a stack of stk_size elements from pbos that does not
 * end at or below ptos (a size in bytes, or the two ends swapped): clearing
 * it would write past the creator's array. */
#define OS_ERR_TASK_STK_SIZE 77u
#define OS_ERR_TIME_NOT_DLY 80u
#define OS_ERR_TIME_INVALID_MINUTES 81u
#define OS_ERR_TIME_INVALID_SECONDS 82u
#define OS_ERR_TIME_INVALID_MS 83u
#define OS_ERR_TIME_ZERO_DLY 84u
#define OS_ERR_MEM_INVALID_PART 90u
#define OS_ERR_MEM_INVALID_BLKS 91u
#define OS_ERR_MEM_INVALID_SIZE 92u
#define OS_ERR_MEM_NO_FREE_BLKS 93u
#define OS_ERR_MEM_FULL 94u
#define OS_ERR_MEM_INVALID_PBLK 95u
#define OS_ERR_MEM_INVALID_PMEM 96u
#define OS_ERR_MEM_INVALID_PDATA 97u
#define OS_ERR_MEM_INVALID_ADDR 98u
#define OS_ERR_MEM_NAME_TOO_LONG 99u
#define OS_ERR_NOT_MUTEX_OWNER 100u
#define OS_ERR_FLAG_INVALID_PGRP 110u
#define OS_ERR_FLAG_WAIT_TYPE 111u
#define OS_ERR_FLAG_NOT_RDY 112u
#define OS_ERR_FLAG_INVALID_OPT 113u
#define OS_ERR_FLAG_GRP_DEPLETED 114u
#define OS_ERR_FLAG_NAME_TOO_LONG 115u
#define OS_ERR_PIP_LOWER 120u

/* ---- Records ----------------------------------------------------------- */
struct os_event;
struct os_flag_node;
struct os_flag_grp;

/* A task body: takes one untyped pointer and never returns. */
typedef void (*OS_TASK_FN)(void *p_arg);

/* Task control block (also what OSTaskQuery copies out). */
typedef struct os_tcb {
    OS_STK *OSTCBStkPtr;
    void *OSTCBExtPtr;
    OS_STK *OSTCBStkBottom;
    INT32U OSTCBStkSize;
    INT16U OSTCBOpt;
    INT16U OSTCBId;
    struct os_tcb *OSTCBNext;
    struct os_tcb *OSTCBPrev;
    struct os_event *OSTCBEventPtr;
    void *OSTCBMsg;
    struct os_flag_node *OSTCBFlagNode;
    OS_FLAGS OSTCBFlagsRdy;
    INT16U OSTCBDly;
    INT8U OSTCBStat;
    INT8U OSTCBStatPend;
    INT8U OSTCBPrio;
    INT8U OSTCBX;
    INT8U OSTCBY;
    INT8U OSTCBBitX;
    INT8U OSTCBBitY;
    INT8U OSTCBDelReq;
    INT32U OSTCBCtxSwCtr;
    INT32U OSTCBCyclesTot;
    INT32U OSTCBCyclesStart;
    OS_STK *OSTCBStkBase;
    INT32U OSTCBStkUsed;
    INT8U OSTCBTaskName[OS_TASK_NAME_SIZE];
} OS_TCB;

/* Result of OSTaskStkChk. */
typedef struct os_stk_data {
    INT32U OSFree; /* bytes never written, counted from the bottom */
    INT32U OSUsed; /* stack size in bytes minus OSFree */
} OS_STK_DATA;

/* Event control block shared by semaphores, mailboxes, queues and mutexes. */
typedef struct os_event {
    INT8U OSEventType;
    void *OSEventPtr;
    INT16U OSEventCnt;
    INT8U OSEventGrp;
    INT8U OSEventTbl[OS_RDY_TBL_SIZE];
    INT8U OSEventName[OS_EVENT_NAME_SIZE];
} OS_EVENT;

/* Queue control record: a ring buffer over the creator's slot array. */
typedef struct os_q {
    struct os_q *OSQPtr;
    void **OSQStart;
    void **OSQEnd;
    void **OSQIn;
    void **OSQOut;
    INT16U OSQSize;
    INT16U OSQEntries;
} OS_Q;

/* Event flag group. */
typedef struct os_flag_grp {
    INT8U OSFlagType;
    void *OSFlagWaitList;
    OS_FLAGS OSFlagFlags;
    INT8U OSFlagName[OS_FLAG_NAME_SIZE];
} OS_FLAG_GRP;

/* One waiting task of a flag group; lives on the waiter's own stack. */
typedef struct os_flag_node {
    void *OSFlagNodeNext;
    void *OSFlagNodePrev;
    void *OSFlagNodeTCB;
    void *OSFlagNodeFlagGrp;
    OS_FLAGS OSFlagNodeFlags;
    INT8U OSFlagNodeWaitType;
} OS_FLAG_NODE;

/* Memory partition control record. */
typedef struct os_mem {
    void *OSMemAddr;
    void *OSMemFreeList;
    INT32U OSMemBlkSize;
    INT32U OSMemNBlks;
    INT32U OSMemNFree;
    INT8U OSMemName[OS_MEM_NAME_SIZE];
} OS_MEM;

/* Query results. */
typedef struct os_sem_data {
    INT16U OSCnt;
    INT8U OSEventTbl[OS_RDY_TBL_SIZE];
    INT8U OSEventGrp;
} OS_SEM_DATA;

typedef struct os_q_data {
    void *OSMsg;
    INT16U OSNMsgs;
    INT16U OSQSize;
    INT8U OSEventTbl[OS_RDY_TBL_SIZE];
    INT8U OSEventGrp;
} OS_Q_DATA;

typedef struct os_mbox_data {
    void *OSMsg;
    INT8U OSEventTbl[OS_RDY_TBL_SIZE];
    INT8U OSEventGrp;
} OS_MBOX_DATA;

typedef struct os_mutex_data {
    INT8U OSEventTbl[OS_RDY_TBL_SIZE];
    INT8U OSEventGrp;
    INT8U OSValue;
    INT8U OSOwnerPrio;
    INT8U OSMutexPIP;
} OS_MUTEX_DATA;

typedef struct os_mem_data {
    void *OSAddr;
    void *OSFreeList;
    INT32U OSBlkSize;
    INT32U OSNBlks;
    INT32U OSNFree;
    INT32U OSNUsed;
} OS_MEM_DATA;

/* ---- Kernel globals (zero at load; OSInit gives them their starting values) -- */
extern BOOLEAN OSRunning;
extern volatile INT32U OSTime;
extern INT8U OSIntNesting;
extern INT8U OSLockNesting;
extern INT8U OSPrioCur;
extern INT8U OSPrioHighRdy;
extern OS_TCB *OSTCBCur;
extern OS_TCB *OSTCBHighRdy;
extern OS_TCB *OSTCBList;
extern OS_TCB *OSTCBFreeList;
extern OS_TCB *OSTCBPrioTbl[OS_LOWEST_PRIO + 1u];
extern OS_TCB OSTCBTbl[OS_MAX_TASKS + OS_N_SYS_TASKS];
extern INT8U OSRdyGrp;
extern INT8U OSRdyTbl[OS_RDY_TBL_SIZE];
extern INT32U OSCtxSwCtr;
extern volatile INT32U OSIdleCtr;
extern INT32U OSIdleCtrRun;
extern INT32U OSIdleCtrMax;
extern INT8S OSCPUUsage;
extern BOOLEAN OSStatRdy;
extern INT8U OSTaskCtr;
extern INT8U OSTickStepState;
extern OS_STK OSTaskIdleStk[OS_TASK_IDLE_STK_SIZE];
extern OS_STK OSTaskStatStk[OS_TASK_STAT_STK_SIZE];
extern const INT8U OSUnMapTbl[256];

extern OS_EVENT OSEventTbl[OS_MAX_EVENTS];
extern OS_EVENT *OSEventFreeList;
extern OS_Q OSQTbl[OS_MAX_QS];
extern OS_Q *OSQFreeList;
extern OS_FLAG_GRP OSFlagTbl[OS_MAX_FLAGS];
extern OS_FLAG_GRP *OSFlagFreeList;
extern OS_MEM OSMemTbl[OS_MAX_MEM_PART];
extern OS_MEM *OSMemFreeList;

/* ---- Version ----------------------------------------------------------- */
/* 284 (version 2.84). Any time, also before OSInit. */
INT16U OSVersion(void);

/* ---- Initialisation, scheduler, statistics (os_core) ------------------- */
/* Before any other service, once, from main. */
void OSInit(void);
/* From main, once, after OSInit and the first task creation; does not return. */
void OSStart(void);
/* From the first task, before it creates the others: calibrates OSCPUUsage. */
void OSStatInit(void);
/* Interrupt entry and exit: only the port's interrupt thread calls them. */
void OSIntEnter(void);
void OSIntExit(void);
/* Task level: forbid / allow task switching (saturating at 255). */
void OSSchedLock(void);
void OSSchedUnlock(void);

/* Internal kernel operations (used across the kernel's files and by ports). */
void OS_Sched(void);
void OS_SchedNew(void);
void OS_Dummy(void);
INT8U OS_TCBInit(INT8U prio, OS_STK *ptos, OS_STK *pbos, INT16U id, INT32U stk_size, void *pext,
                 INT16U opt);
void OS_TaskIdle(void *p_arg);
void OS_TaskStat(void *p_arg);
void OS_TaskStatStkChk(void);
void OS_InitMisc(void);
void OS_InitRdyList(void);
void OS_InitTCBList(void);
void OS_InitTaskIdle(void);
void OS_InitTaskStat(void);
void OS_MemClr(INT8U *pdest, INT16U size);
void OS_MemCopy(INT8U *pdest, INT8U *psrc, INT16U size);
INT8U OS_StrCopy(INT8U *pdest, INT8U *psrc);
INT8U OS_StrLen(INT8U *psrc);
/* The kernel's consistency check (os_check.cpp states what it compares):
 * null when every invariant holds, else the text of the first that does not
 * (a static buffer, overwritten by the next call). Changes nothing. Call it
 * where no service is half-way: between tests, or at a switch. */
const char *OS_KernelCheck(void);

/* Event control blocks and wait lists (os_core). The four internal operations
 * run inside the caller's critical section and never schedule. */
void OS_InitEventList(void);
void OS_EventWaitListInit(OS_EVENT *pevent);
void OS_EventTaskWait(OS_EVENT *pevent);
INT8U OS_EventTaskRdy(OS_EVENT *pevent, void *msg, INT8U msk, INT8U pend_stat);
void OS_EventTOAbort(OS_EVENT *pevent);
/* Codes: OS_ERR_PEVENT_NULL, OS_ERR_PNAME_NULL, OS_ERR_EVENT_TYPE,
 * OS_ERR_NAME_TOO_LONG (set). Task or interrupt level. */
INT8U OSEventNameGet(OS_EVENT *pevent, INT8U *pname, INT8U *err);
void OSEventNameSet(OS_EVENT *pevent, INT8U *pname, INT8U *err);

/* ---- Task services (os_task) ------------------------------------------- */
/* Codes: OS_ERR_PRIO_INVALID, OS_ERR_TASK_CREATE_ISR, OS_ERR_PRIO_EXIST,
 * OS_ERR_TASK_NULL_PTR, OS_ERR_TASK_NO_MORE_TCB. Task level or before
 * OSStart. */
INT8U OSTaskCreate(OS_TASK_FN task, void *p_arg, OS_STK *ptos, INT8U prio);
/* As OSTaskCreate; with OS_TASK_OPT_STK_CHK also OS_ERR_TASK_STK_SIZE (after
 * OS_ERR_TASK_NULL_PTR) for a stack that does not lie within pbos..ptos. */
INT8U OSTaskCreateExt(OS_TASK_FN task, void *p_arg, OS_STK *ptos, INT8U prio, INT16U id,
                      OS_STK *pbos, INT32U stk_size, void *pext, INT16U opt);
/* Codes: OS_ERR_TASK_DEL_ISR, OS_ERR_TASK_DEL_IDLE, OS_ERR_PRIO_INVALID,
 * OS_ERR_NOT_STARTED (OS_PRIO_SELF), OS_ERR_TASK_NOT_EXIST,
 * OS_ERR_TASK_DEL_RESERVED, OS_ERR_TASK_DEL_MUTEX, OS_ERR_TASK_DEL_LOCKED.
 * Task level (another task also before OSStart). */
INT8U OSTaskDel(INT8U prio);
/* Codes: OS_ERR_TASK_DEL_IDLE, OS_ERR_PRIO_INVALID, OS_ERR_NOT_STARTED
 * (OS_PRIO_SELF), OS_ERR_TASK_NOT_EXIST, OS_ERR_TASK_DEL_RESERVED;
 * OS_ERR_TASK_DEL_REQ answers OS_PRIO_SELF. */
INT8U OSTaskDelReq(INT8U prio);
/* Codes: OS_ERR_TASK_SUSPEND_IDLE, OS_ERR_PRIO_INVALID, OS_ERR_NOT_STARTED
 * (OS_PRIO_SELF), OS_ERR_TASK_SUSPEND_PRIO, OS_ERR_TASK_NOT_EXIST. Task
 * level after OSStart. */
INT8U OSTaskSuspend(INT8U prio);
/* Codes: OS_ERR_PRIO_INVALID, OS_ERR_TASK_RESUME_PRIO, OS_ERR_TASK_NOT_EXIST,
 * OS_ERR_TASK_NOT_SUSPENDED. */
INT8U OSTaskResume(INT8U prio);
/* Codes: OS_ERR_PRIO_INVALID, OS_ERR_PNAME_NULL, OS_ERR_NOT_STARTED
 * (OS_PRIO_SELF), OS_ERR_TASK_NOT_EXIST, OS_ERR_TASK_NAME_TOO_LONG (set).
 * pname holds OS_TASK_NAME_SIZE bytes. */
INT8U OSTaskNameGet(INT8U prio, INT8U *pname, INT8U *err);
void OSTaskNameSet(INT8U prio, INT8U *pname, INT8U *err);
/* Codes: OS_ERR_PRIO_INVALID, OS_ERR_PDATA_NULL, OS_ERR_NOT_STARTED
 * (OS_PRIO_SELF), OS_ERR_TASK_NOT_EXIST, OS_ERR_TASK_OPT. */
INT8U OSTaskStkChk(INT8U prio, OS_STK_DATA *p_stk_data);
/* Codes: OS_ERR_PRIO_INVALID, OS_ERR_PDATA_NULL, OS_ERR_NOT_STARTED
 * (OS_PRIO_SELF), OS_ERR_PRIO, OS_ERR_TASK_NOT_EXIST. */
INT8U OSTaskQuery(INT8U prio, OS_TCB *p_task_data);
void OS_TaskStkClr(OS_STK *pbos, INT32U size, INT16U opt);

/* ---- Time services (os_time) ------------------------------------------- */
/* Interrupt line 0's handler, between OSIntEnter and OSIntExit. */
void OSTimeTick(void);
/* Task level after OSStart. Called at interrupt level, before OSStart or
 * by the idle task (with ticks above 0) it has no task it may delay and no
 * code to return: it ends the system through OSFatalMisuse. */
void OSTimeDly(INT16U ticks);
/* Codes: OS_ERR_TIME_ZERO_DLY, OS_ERR_TIME_INVALID_MINUTES,
 * OS_ERR_TIME_INVALID_SECONDS, OS_ERR_TIME_INVALID_MS, OS_ERR_PEND_ISR
 * (at interrupt level), OS_ERR_NOT_STARTED, OS_ERR_PEND_IDLE. Task level
 * after OSStart. */
INT8U OSTimeDlyHMSM(INT8U hours, INT8U minutes, INT8U seconds, INT16U ms);
/* Codes: OS_ERR_PRIO_INVALID, OS_ERR_TASK_NOT_EXIST, OS_ERR_TIME_NOT_DLY. */
INT8U OSTimeDlyResume(INT8U prio);
INT32U OSTimeGet(void);
void OSTimeSet(INT32U ticks);

/* ---- Counting semaphores (os_sem) -------------------------------------- */
/* Post, accept, set, query, pend-abort: task or interrupt level.
 * Create, delete, pend: task level. Every pend (of a semaphore, mailbox,
 * queue, mutex or flag group) also reports OS_ERR_NOT_STARTED before
 * OSStart, after all its other checks, and then OS_ERR_PEND_IDLE when the
 * idle task calls it. */
OS_EVENT *OSSemCreate(INT16U cnt);
INT16U OSSemAccept(OS_EVENT *pevent);
void OSSemPend(OS_EVENT *pevent, INT16U timeout, INT8U *err);
INT8U OSSemPendAbort(OS_EVENT *pevent, INT8U opt, INT8U *err);
INT8U OSSemPost(OS_EVENT *pevent);
void OSSemSet(OS_EVENT *pevent, INT16U cnt, INT8U *err);
INT8U OSSemQuery(OS_EVENT *pevent, OS_SEM_DATA *p_sem_data);
OS_EVENT *OSSemDel(OS_EVENT *pevent, INT8U opt, INT8U *err);

/* ---- Message queues (os_q) --------------------------------------------- */
void OS_QInit(void);
/* Null at interrupt level, with a null slot array, or with no free block. */
OS_EVENT *OSQCreate(void **start, INT16U size);
void *OSQAccept(OS_EVENT *pevent, INT8U *err);
void *OSQPend(OS_EVENT *pevent, INT16U timeout, INT8U *err);
INT8U OSQPendAbort(OS_EVENT *pevent, INT8U opt, INT8U *err);
INT8U OSQPost(OS_EVENT *pevent, void *msg);
INT8U OSQPostFront(OS_EVENT *pevent, void *msg);
INT8U OSQPostOpt(OS_EVENT *pevent, void *msg, INT8U opt);
INT8U OSQFlush(OS_EVENT *pevent);
INT8U OSQQuery(OS_EVENT *pevent, OS_Q_DATA *p_q_data);
OS_EVENT *OSQDel(OS_EVENT *pevent, INT8U opt, INT8U *err);

/* ---- Mailboxes (os_mbox) ----------------------------------------------- */
OS_EVENT *OSMboxCreate(void *msg);
void *OSMboxAccept(OS_EVENT *pevent);
void *OSMboxPend(OS_EVENT *pevent, INT16U timeout, INT8U *err);
INT8U OSMboxPendAbort(OS_EVENT *pevent, INT8U opt, INT8U *err);
INT8U OSMboxPost(OS_EVENT *pevent, void *msg);
INT8U OSMboxPostOpt(OS_EVENT *pevent, void *msg, INT8U opt);
INT8U OSMboxQuery(OS_EVENT *pevent, OS_MBOX_DATA *p_mbox_data);
OS_EVENT *OSMboxDel(OS_EVENT *pevent, INT8U opt, INT8U *err);

/* ---- Mutexes with priority inheritance (os_mutex); task level only ----- */
/* Accept and post also report OS_ERR_NOT_STARTED before OSStart (post after
 * its owner check). A task that owns a mutex cannot be deleted (OSTaskDel). */

OS_EVENT *OSMutexCreate(INT8U prio, INT8U *err);
INT8U OSMutexAccept(OS_EVENT *pevent, INT8U *err);
void OSMutexPend(OS_EVENT *pevent, INT16U timeout, INT8U *err);
INT8U OSMutexPost(OS_EVENT *pevent);
INT8U OSMutexQuery(OS_EVENT *pevent, OS_MUTEX_DATA *p_mutex_data);
OS_EVENT *OSMutexDel(OS_EVENT *pevent, INT8U opt, INT8U *err);
void OSMutex_RdyAtPrio(OS_TCB *ptcb, INT8U prio);

/* ---- Event flag groups (os_flag) --------------------------------------- */
void OS_FlagInit(void);
OS_FLAG_GRP *OSFlagCreate(OS_FLAGS flags, INT8U *err);
OS_FLAG_GRP *OSFlagDel(OS_FLAG_GRP *pgrp, INT8U opt, INT8U *err);
OS_FLAGS OSFlagAccept(OS_FLAG_GRP *pgrp, OS_FLAGS flags, INT8U wait_type, INT8U *err);
OS_FLAGS OSFlagPend(OS_FLAG_GRP *pgrp, OS_FLAGS flags, INT8U wait_type, INT16U timeout, INT8U *err);
/* Task level after OSStart; before it there is no caller to ask about, and
 * it ends the system through OSFatalMisuse. */
OS_FLAGS OSFlagPendGetFlagsRdy(void);
OS_FLAGS OSFlagPost(OS_FLAG_GRP *pgrp, OS_FLAGS flags, INT8U opt, INT8U *err);
OS_FLAGS OSFlagQuery(OS_FLAG_GRP *pgrp, INT8U *err);
INT8U OSFlagNameGet(OS_FLAG_GRP *pgrp, INT8U *pname, INT8U *err);
void OSFlagNameSet(OS_FLAG_GRP *pgrp, INT8U *pname, INT8U *err);
void OS_FlagUnlink(OS_FLAG_NODE *pnode);
void OS_FlagBlock(OS_FLAG_GRP *pgrp, OS_FLAG_NODE *pnode, OS_FLAGS flags, INT8U wait_type,
                  INT16U timeout);
BOOLEAN OS_FlagTaskRdy(OS_FLAG_NODE *pnode, OS_FLAGS flags_rdy);

/* ---- Memory partitions (os_mem); task or interrupt level --------------- */
void OS_MemInit(void);
/* Codes: OS_ERR_MEM_INVALID_ADDR, OS_ERR_MEM_INVALID_BLKS, OS_ERR_MEM_INVALID_SIZE,
 * then OS_ERR_MEM_INVALID_ADDR for an area that overlaps another partition's
 * or runs past the end of memory, then OS_ERR_MEM_INVALID_PART. */
OS_MEM *OSMemCreate(void *addr, INT32U nblks, INT32U blksize, INT8U *err);
void *OSMemGet(OS_MEM *pmem, INT8U *err);
/* Codes: OS_ERR_MEM_INVALID_PMEM, OS_ERR_MEM_INVALID_PBLK (null), OS_ERR_MEM_FULL,
 * then OS_ERR_MEM_INVALID_PBLK for a block that is not one of the partition's
 * (outside its area or off a block boundary) and, in the checked kernel the
 * simulation port's tests link, for a block that is already free. */
INT8U OSMemPut(OS_MEM *pmem, void *pblk);
INT8U OSMemQuery(OS_MEM *pmem, OS_MEM_DATA *p_mem_data);
INT8U OSMemNameGet(OS_MEM *pmem, INT8U *pname, INT8U *err);
void OSMemNameSet(OS_MEM *pmem, INT8U *pname, INT8U *err);

/* ---- The port: supplied by the processor port linked with the kernel --- */
/* What each function must do, in which context it is called and which
 * kernel globals it may touch: os_port_contract.h. */

/* The kernel's critical section: clear / set the (virtual) interrupt flag.
 * No nesting count and no saved state. */
void OSDisableInterruptFlag(void);
void OSEnableInterruptFlag(void);
/* Builds the initial frame below ptos; the result becomes OSTCBStkPtr. */
OS_STK *OSTaskStkInit(OS_TASK_FN task, void *pdata, OS_STK *ptos, INT16U opt);
/* First step of OSInit. */
void OSInitHookBegin(void);
/* Called by OS_TCBInit for every task: gives the task its execution context. */
void OSTCBInitHook(OS_TCB *ptcb);
/* Starts the first task; sets OSRunning; does not return while the system runs. */
void OSStartHighRdy(void);
/* Switch requests from task level (OS_Sched) and from interrupt level (OSIntExit). */
void OSCtxSw(void);
void OSIntCtxSw(void);
/* Ends the system at once on a misuse that a service cannot refuse with a
 * code; what names the service and the misuse. */
void OSFatalMisuse(const char *what);

/* ---- Application hooks: the application supplies every body ------------ */
void OSInitHookEnd(void);
void OSTaskCreateHook(OS_TCB *ptcb);
void OSTaskDelHook(OS_TCB *ptcb);
void OSTaskIdleHook(void);
void OSTaskStatHook(void);
/* Called by the port once per switch pass, while OSTCBCur still names the
 * outgoing task and OSTCBHighRdy the incoming one. */
void OSTaskSwHook(void);
void OSTimeTickHook(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVALK_H */
