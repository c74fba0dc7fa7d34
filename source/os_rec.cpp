/*
 * os_rec.cpp - the run recorder (see os_rec.h): the buffer, the recording
 * points, and the hand-over of a finished recording to the writer.
 *
 * Invariants this file owns:
 *  - slots [0, min(g_next, g_cap)) are claimed; a claimed slot's kind is
 *    written last (release), so a slot whose kind is still 0 is one that a
 *    thread was writing when the file was written, and is skipped;
 *  - g_next never passes g_cap by more than the number of threads that
 *    record at once (the full buffer is seen before claiming), so it never
 *    wraps around;
 *  - the recording path calls nothing but the clock;
 *  - one writer at a time holds a recording (OS_RecTake to OS_RecDone).
 *
 * Like the rest of the kernel it makes no host call: the file, the
 * environment, the exit handler and the host's clock are the host side's
 * (host/os_rec_file.cpp and host/os_rec_host.cpp, part of both ports).
 */
#include "os_rec.h"

#include <atomic>
#include <cstddef>

volatile BOOLEAN OSRecOn = 0u;

// The record's fields lie at the same offsets on both targets; x86_64 pads
// it to 40 bytes for the alignment of its timestamp, i386 leaves it at 36.
static_assert(offsetof(OS_REC, kind) == 8u && offsetof(OS_REC, task2) == 15u);
static_assert(offsetof(OS_REC, value) == 16u && offsetof(OS_REC, name) == 20u);
static_assert(sizeof(OS_REC) == 36u || (sizeof(OS_REC) == 40u && alignof(INT64U) == 8u));

namespace {

OS_REC g_buf[OS_REC_MAX_RECORDS];
INT32U g_cap = 0u;
std::atomic<INT32U> g_next{0u};
std::atomic<INT32U> g_dropped{0u};
std::atomic<int> g_flushing{0};
bool g_armed = false;
bool g_from_env = false;
char g_path[OS_REC_PATH_SIZE];
OS_REC_CLOCK g_clock = nullptr;
INT64U g_t0 = 0u;       // clock at the start of the recording
bool g_started = false; // a START record has been made

INT64U now() noexcept { return g_clock != nullptr ? g_clock() : OS_RecHostClock(); }

// Claims a slot and stamps it; null when the buffer is full.
OS_REC *claim() noexcept {
    if (g_next.load(std::memory_order_relaxed) >= g_cap) {
        g_dropped.fetch_add(1u, std::memory_order_relaxed);
        return nullptr;
    }
    const INT32U i = g_next.fetch_add(1u, std::memory_order_relaxed);
    if (i >= g_cap) {
        g_dropped.fetch_add(1u, std::memory_order_relaxed);
        return nullptr;
    }
    OS_REC *r = &g_buf[i];
    r->ts = now();
    return r;
}

constexpr unsigned kTcbs = OS_MAX_TASKS + OS_N_SYS_TASKS;
static_assert(kTcbs < OS_REC_NO_TASK);

INT8U tcb_index(const OS_TCB *ptcb) noexcept {
    if (ptcb == nullptr || ptcb == OS_TCB_RESERVED || ptcb < &OSTCBTbl[0] ||
        ptcb >= &OSTCBTbl[kTcbs]) {
        return OS_REC_NO_TASK;
    }
    return static_cast<INT8U>(ptcb - &OSTCBTbl[0]);
}

OS_REC_RUN g_run; // the recording in the writer's hands

// The lane of each control block's task when recording began (tasks made
// before that have no creation record), OS_REC_NO_TASK for free blocks.
INT8U g_arm_lane[kTcbs];

void commit(OS_REC *r, INT8U kind) noexcept { __atomic_store_n(&r->kind, kind, __ATOMIC_RELEASE); }

void copy_name(INT8U *dst, const INT8U *src) noexcept {
    INT8U i = 0u;
    if (src != nullptr) {
        for (; i + 1u < OS_EVENT_NAME_SIZE && src[i] != 0u; ++i) {
            dst[i] = src[i];
        }
    }
    dst[i] = 0u;
}

// Who did it: the running task, OS_REC_BY_ISR at interrupt level,
// OS_REC_BY_MAIN before multitasking.
INT8U actor() noexcept {
    if (OSIntNesting > 0u) {
        return OS_REC_BY_ISR;
    }
    return OSRunning != 0u ? OSPrioCur : INT8U{OS_REC_BY_MAIN};
}

// A slot for a record about the task ptcb, made by the caller of the kernel
// call (actor); null when the recording is full.
OS_REC *claim_about(const OS_TCB *ptcb) noexcept {
    OS_REC *r = claim();
    if (r != nullptr) {
        r->prio = ptcb->OSTCBPrio;
        r->prio2 = actor();
        r->task = tcb_index(ptcb);
        r->task2 = OS_REC_NO_TASK;
        r->line = 0u;
    }
    return r;
}

void arm(INT32U capacity) noexcept {
    OSRecOn = 0u;
    g_cap = capacity;
    for (INT32U i = 0u; i < capacity; ++i) {
        g_buf[i].kind = 0u;
    }
    g_next.store(0u);
    g_dropped.store(0u);
    g_started = false;
    for (unsigned i = 0u; i < kTcbs; ++i) {
        g_arm_lane[i] = OS_REC_NO_TASK;
    }
    for (unsigned p = 0u; p <= OS_LOWEST_PRIO; ++p) {
        const INT8U t = tcb_index(OSTCBPrioTbl[p]);
        if (t != OS_REC_NO_TASK) {
            g_arm_lane[t] = static_cast<INT8U>(p);
        }
    }
    g_armed = true;
    OS_RecHostAtExit();
    g_t0 = now();
    OSRecOn = 1u;
}

bool set_path(const char *path) noexcept {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    unsigned n = 0u;
    while (path[n] != '\0') {
        if (++n >= OS_REC_PATH_SIZE) {
            return false;
        }
    }
    for (unsigned i = 0u; i <= n; ++i) {
        g_path[i] = path[i];
    }
    return true;
}

} // namespace

// ---- Control -------------------------------------------------------------------

INT8U OSRecStart(const char *path, INT32U capacity) {
    if (OSRunning != 0u) {
        return OS_REC_ERR_RUNNING;
    }
    if (capacity == 0u || capacity > OS_REC_MAX_RECORDS) {
        return OS_REC_ERR_CAPACITY;
    }
    if (!set_path(path)) {
        return OS_REC_ERR_PATH;
    }
    g_from_env = false;
    arm(capacity);
    return OS_REC_ERR_NONE;
}

void OS_RecInit(void) {
    // A recording armed by OSRecStart for the run this OSInit begins stays.
    // One whose run has started is over: a new OSInit in the same process
    // (a test program runs many) writes it, and the environment may arm the
    // next.
    if (g_armed && g_started) {
        (void)OSRecFlush();
    } else if (g_armed && !g_from_env) {
        return;
    }
    g_next.store(0u); // nothing of an earlier run is left to read
    g_dropped.store(0u);
    INT32U cap = OS_REC_DEFAULT_CAPACITY;
    const char *path = OS_RecHostEnv(&cap);
    if (path == nullptr || !set_path(path)) {
        return;
    }
    g_from_env = true;
    arm(cap);
}

void OSRecClockSet(OS_REC_CLOCK clock) { g_clock = clock; }

INT32U OSRecCount(void) {
    const INT32U n = g_next.load();
    return n < g_cap ? n : g_cap;
}

INT32U OSRecDropped(void) { return g_dropped.load(); }

BOOLEAN OSRecGet(INT32U i, OS_REC *out) {
    if (out == nullptr || i >= OSRecCount() ||
        __atomic_load_n(&g_buf[i].kind, __ATOMIC_ACQUIRE) == 0u) {
        return 0u;
    }
    *out = g_buf[i];
    return 1u;
}

// ---- Recording points ----------------------------------------------------------

void OSRecSwitch(const OS_TCB *from, const OS_TCB *to) {
    if (to == nullptr) {
        return;
    }
    INT8U kind = OS_REC_SWITCH;
    if (from == nullptr || !g_started) {
        kind = OS_REC_START;
    } else if (from == to) {
        return; // a pass of the port that changed nothing
    }
    OS_REC *r = claim();
    if (r == nullptr) {
        return;
    }
    r->prio = from != nullptr ? from->OSTCBPrio : to->OSTCBPrio;
    r->prio2 = to->OSTCBPrio;
    r->task = tcb_index(from != nullptr ? from : to);
    r->task2 = tcb_index(to);
    r->line = 0u;
    r->obj_kind = OS_REC_OBJ_NONE;
    r->err = 0u;
    // The kernel's count of switches into the incoming task, as it stands
    // when the switch is carried out: a switch the kernel counted but the
    // port never carried out shows as a jump in this lane's counts.
    r->value = to->OSTCBCtxSwCtr;
    r->name[0] = 0u;
    if (kind == OS_REC_START) {
        g_started = true;
    }
    commit(r, kind);
}

namespace {

void rec_int(INT8U kind, INT8U line) noexcept {
    OS_REC *r = claim();
    if (r == nullptr) {
        return;
    }
    r->prio = OSPrioCur;
    r->prio2 = 0u;
    r->task = tcb_index(OSTCBCur);
    r->task2 = OS_REC_NO_TASK;
    r->line = line;
    r->obj_kind = OS_REC_OBJ_NONE;
    r->err = 0u;
    r->value = OSIntNesting;
    r->name[0] = 0u;
    commit(r, kind);
}

} // namespace

void OSRecIntEnter(INT8U line) { rec_int(OS_REC_INT_ENTER, line); }

void OSRecIntExit(INT8U line) { rec_int(OS_REC_INT_EXIT, line); }

void OS_RecTask(INT8U kind, const OS_TCB *ptcb, INT32U value) {
    OS_REC *r = claim_about(ptcb);
    if (r == nullptr) {
        return;
    }
    r->obj_kind = OS_REC_OBJ_NONE;
    r->err = 0u;
    r->value = value;
    // Creation and deletion carry the task's name: at deletion it is the last
    // the lane will see.
    copy_name(r->name,
              kind == OS_REC_DELETE || kind == OS_REC_CREATE ? ptcb->OSTCBTaskName : nullptr);
    commit(r, kind);
}

void OS_RecEvent(INT8U kind, const OS_TCB *ptcb, const OS_EVENT *pevent, INT8U err) {
    OS_REC *r = claim_about(ptcb);
    if (r == nullptr) {
        return;
    }
    r->obj_kind = pevent->OSEventType;
    r->err = err;
    // The message count: entries of a queue, the count of a semaphore, 1
    // for a full mailbox; a pend's timeout instead.
    INT32U v = 0u;
    if (kind == OS_REC_PEND) {
        v = ptcb->OSTCBDly;
    } else if (pevent->OSEventType == OS_EVENT_TYPE_Q && pevent->OSEventPtr != nullptr) {
        v = static_cast<const OS_Q *>(pevent->OSEventPtr)->OSQEntries;
    } else if (pevent->OSEventType == OS_EVENT_TYPE_SEM) {
        v = pevent->OSEventCnt;
    } else if (pevent->OSEventType == OS_EVENT_TYPE_MBOX) {
        v = pevent->OSEventPtr != nullptr ? 1u : 0u;
    }
    r->value = v;
    copy_name(r->name, pevent->OSEventName);
    commit(r, kind);
}

void OS_RecFlag(INT8U kind, const OS_TCB *ptcb, const OS_FLAG_GRP *pgrp, INT8U err) {
    OS_REC *r = claim_about(ptcb);
    if (r == nullptr) {
        return;
    }
    r->obj_kind = OS_EVENT_TYPE_FLAG;
    r->err = err;
    r->value = kind == OS_REC_PEND ? ptcb->OSTCBDly : pgrp->OSFlagFlags;
    copy_name(r->name, pgrp->OSFlagName);
    commit(r, kind);
}

void OS_RecTimeout(const OS_TCB *ptcb) {
    if (ptcb->OSTCBEventPtr != nullptr) {
        OS_RecEvent(OS_REC_TIMEOUT, ptcb, ptcb->OSTCBEventPtr, OS_ERR_TIMEOUT);
    } else if (ptcb->OSTCBFlagNode != nullptr) {
        const OS_FLAG_NODE *node = ptcb->OSTCBFlagNode;
        OS_RecFlag(OS_REC_TIMEOUT, ptcb, static_cast<const OS_FLAG_GRP *>(node->OSFlagNodeFlagGrp),
                   OS_ERR_TIMEOUT);
    } else {
        OS_RecTask(OS_REC_TIMEOUT, ptcb, 0u);
    }
}

void OS_RecValue(INT8U kind, INT8U prio, INT32U value) {
    OS_REC *r = claim();
    if (r == nullptr) {
        return;
    }
    r->prio = prio;
    r->prio2 = actor();
    r->task = prio <= OS_LOWEST_PRIO ? tcb_index(OSTCBPrioTbl[prio]) : INT8U{OS_REC_NO_TASK};
    r->task2 = OS_REC_NO_TASK;
    r->line = 0u;
    r->obj_kind = OS_REC_OBJ_NONE;
    r->err = 0u;
    r->value = value;
    r->name[0] = 0u;
    commit(r, kind);
}

// ---- The hand-over to the writer ----------------------------------------------

const OS_REC_RUN *OS_RecTake(void) {
    if (!g_armed || g_flushing.exchange(1) != 0) {
        return nullptr;
    }
    OSRecOn = 0u;
    g_run.path = g_path;
    g_run.capacity = g_cap;
    g_run.count = OSRecCount();
    g_run.dropped = g_dropped.load();
    g_run.t0 = g_t0;
    g_run.t_stop = now();
    g_run.virtual_clock = g_clock != nullptr ? 1u : 0u;
    g_run.arm_lane = g_arm_lane;
    return &g_run;
}

void OS_RecDone(void) {
    g_armed = false;
    g_flushing.store(0);
}

INT8U OS_RecTaskIndex(const OS_TCB *ptcb) { return tcb_index(ptcb); }
