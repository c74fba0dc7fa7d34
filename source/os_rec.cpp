/*
 * os_rec.cpp - the run recorder (see os_rec.h): the buffer, the recording
 * points, and the trace-event JSON writer.
 *
 * Invariants this file owns:
 *  - slots [0, min(g_next, g_cap)) are claimed; a claimed slot's kind is
 *    written last (release), so a slot whose kind is still 0 is one that a
 *    thread was writing when the file was written, and is skipped;
 *  - g_next never passes g_cap by more than the number of threads that
 *    record at once (the full buffer is seen before claiming), so it never
 *    wraps around;
 *  - the recording path calls nothing but the clock; the writer uses only
 *    open/write/close and static storage (a port may call it from a signal
 *    handler on a small stack).
 *
 * It is its own translation unit, apart from the kernel's: the writer needs
 * the POSIX file calls, which the kernel itself never makes.
 */
#include "os_rec.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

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
bool g_atexit = false;
bool g_from_env = false;
char g_path[OS_REC_PATH_SIZE];
OS_REC_CLOCK g_clock = nullptr;
INT64U g_t0 = 0u;       // clock at the start of the recording
bool g_started = false; // a START record has been made

INT64U mono_ns() noexcept {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts); // the vDSO: no system call
    return static_cast<INT64U>(ts.tv_sec) * 1000000000u + static_cast<INT64U>(ts.tv_nsec);
}

INT64U now() noexcept { return g_clock != nullptr ? g_clock() : mono_ns(); }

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
    if (!g_atexit) {
        g_atexit = true;
        (void)atexit([] { (void)OSRecFlush(); });
    }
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
    const char *path = getenv("ORVALK_RECORD");
    if (path == nullptr || !set_path(path)) {
        return;
    }
    INT32U cap = OS_REC_DEFAULT_CAPACITY;
    if (const char *c = getenv("ORVALK_RECORD_CAPACITY"); c != nullptr) {
        char *end = nullptr;
        const unsigned long v = strtoul(c, &end, 10);
        if (end != c && *end == '\0' && v > 0u && v <= OS_REC_MAX_RECORDS) {
            cap = static_cast<INT32U>(v);
        }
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

// ---- The writer ----------------------------------------------------------------
//
// Everything here is static: the writer may run on a task's small stack at
// exit or in a fatal signal's handler.

namespace {

constexpr unsigned kLanes = OS_LOWEST_PRIO + 1u;
constexpr unsigned kLines = 8u;
constexpr unsigned kNest = 16u;
constexpr unsigned kTaskTid = 100u; // lane ids: 100 + priority
constexpr unsigned kLineTid = 200u; // 200 + interrupt line

struct Writer {
    int fd;
    bool failed;
    unsigned len;
    char out[64 * 1024];
    bool first_event;
};
Writer w;

INT8U g_lane_name[kLanes][OS_TASK_NAME_SIZE];
INT8U g_lane_label[kLanes][OS_TASK_NAME_SIZE + 8u]; // "Name (prio)"
bool g_lane_seen[kLanes];
INT8U g_lane_of[kTcbs]; // each control block's lane at the record in hand

void lanes_begin() noexcept {
    for (unsigned i = 0u; i < kTcbs; ++i) {
        g_lane_of[i] = g_arm_lane[i];
    }
}

// The lane of a record's task; a creation record gives its block a new lane.
unsigned lane_of(INT8U task, INT8U prio) noexcept {
    if (task < kTcbs && g_lane_of[task] != OS_REC_NO_TASK) {
        return g_lane_of[task];
    }
    return prio;
}

void lanes_follow(const OS_REC &r) noexcept {
    if (r.kind == OS_REC_CREATE && r.task < kTcbs) {
        g_lane_of[r.task] = r.prio;
    }
}
bool g_line_seen[kLines];
INT64U g_line_stack[kLines][kNest];
unsigned g_line_depth[kLines];
INT32U g_lane_in[kLanes];   // switch records into the lane
INT32U g_lane_base[kLanes]; // kernel counts of earlier tasks at the priority
INT32U g_lane_last[kLanes]; // the kernel's count at the last switch into it

void drain() noexcept {
    unsigned off = 0u;
    while (!w.failed && off < w.len) {
        const ssize_t n = write(w.fd, w.out + off, w.len - off);
        if (n <= 0) {
            w.failed = true;
            break;
        }
        off += static_cast<unsigned>(n);
    }
    w.len = 0u;
}

void put_c(char c) noexcept {
    if (w.len == sizeof w.out) {
        drain();
    }
    w.out[w.len++] = c;
}

void put_s(const char *s) noexcept {
    while (*s != '\0') {
        put_c(*s++);
    }
}

void put_u(INT64U v) noexcept {
    char d[20];
    unsigned n = 0u;
    do {
        d[n++] = static_cast<char>('0' + v % 10u);
        v /= 10u;
    } while (v != 0u);
    while (n > 0u) {
        put_c(d[--n]);
    }
}

// Nanoseconds since the start as microseconds with three decimals.
void put_us(INT64U ts) noexcept {
    const INT64U rel = ts > g_t0 ? ts - g_t0 : 0u;
    put_u(rel / 1000u);
    put_c('.');
    const auto frac = static_cast<unsigned>(rel % 1000u);
    put_c(static_cast<char>('0' + frac / 100u));
    put_c(static_cast<char>('0' + frac / 10u % 10u));
    put_c(static_cast<char>('0' + frac % 10u));
}

// A JSON string from a kernel name (at most 31 bytes): bytes outside
// printable ASCII are written as \u00XX, taken as Latin-1.
void put_q(const INT8U *s) noexcept {
    static const char hex[] = "0123456789abcdef";
    put_c('"');
    for (unsigned i = 0u; i < 32u && s[i] != 0u; ++i) {
        const INT8U c = s[i];
        if (c == '"' || c == '\\') {
            put_c('\\');
            put_c(static_cast<char>(c));
        } else if (c < 0x20u || c > 0x7eu) {
            put_s("\\u00");
            put_c(hex[c >> 4u]);
            put_c(hex[c & 15u]);
        } else {
            put_c(static_cast<char>(c));
        }
    }
    put_c('"');
}

void put_qs(const char *s) noexcept { put_q(reinterpret_cast<const INT8U *>(s)); }

void begin_event(const char *ph, unsigned tid, const char *name) noexcept {
    put_s(w.first_event ? "\n" : ",\n");
    w.first_event = false;
    put_s("{\"ph\":\"");
    put_s(ph);
    put_s("\",\"pid\":1,\"tid\":");
    put_u(tid);
    put_s(",\"name\":");
    put_qs(name);
}

void put_ts(INT64U ts) noexcept {
    put_s(",\"ts\":");
    put_us(ts);
}

void lane_name(unsigned prio, const INT8U *name) noexcept {
    if (prio < kLanes && name != nullptr && name[0] != 0u) {
        copy_name(g_lane_name[prio], name);
    }
}

// "Name (prio)" into buf, from a lane's last known name.
void lane_label(unsigned prio, INT8U *buf) noexcept {
    unsigned n = 0u;
    const INT8U *src = g_lane_name[prio];
    if (src[0] == 0u || (src[0] == '?' && src[1] == 0u)) {
        for (const char *p = "Task"; *p != '\0'; ++p) {
            buf[n++] = static_cast<INT8U>(*p);
        }
    } else {
        for (unsigned i = 0u; src[i] != 0u && i < OS_TASK_NAME_SIZE; ++i) {
            buf[n++] = src[i];
        }
    }
    buf[n++] = ' ';
    buf[n++] = '(';
    if (prio >= 10u) {
        buf[n++] = static_cast<INT8U>('0' + prio / 10u);
    }
    buf[n++] = static_cast<INT8U>('0' + prio % 10u);
    buf[n++] = ')';
    buf[n] = 0u;
}

void slice(unsigned prio, INT64U from, INT64U to) noexcept {
    if (prio >= kLanes) {
        return;
    }
    g_lane_seen[prio] = true;
    begin_event("X", kTaskTid + prio, reinterpret_cast<const char *>(g_lane_label[prio]));
    put_s(",\"cat\":\"run\"");
    put_ts(from);
    put_s(",\"dur\":");
    // The duration as a difference of the two printed times, so that the
    // next slice starts exactly where this one ends.
    const INT64U a = from > g_t0 ? from - g_t0 : 0u;
    const INT64U b = to > g_t0 ? to - g_t0 : 0u;
    const INT64U d = b > a ? b - a : 0u;
    put_u(d / 1000u);
    put_c('.');
    put_c(static_cast<char>('0' + d % 1000u / 100u));
    put_c(static_cast<char>('0' + d % 100u / 10u));
    put_c(static_cast<char>('0' + d % 10u));
    put_s(",\"args\":{\"prio\":");
    put_u(prio);
    put_s("}}");
}

const char *obj_kind_text(INT8U k) noexcept {
    switch (k) {
    case OS_EVENT_TYPE_MBOX:
        return "mailbox";
    case OS_EVENT_TYPE_Q:
        return "queue";
    case OS_EVENT_TYPE_SEM:
        return "semaphore";
    case OS_EVENT_TYPE_MUTEX:
        return "mutex";
    case OS_EVENT_TYPE_FLAG:
        return "flags";
    default:
        return "";
    }
}

const char *kind_text(INT8U k) noexcept {
    switch (k) {
    case OS_REC_PEND:
        return "pend";
    case OS_REC_PEND_END:
        return "pend end";
    case OS_REC_READY:
        return "post";
    case OS_REC_TIMEOUT:
        return "timeout";
    case OS_REC_DELAY:
        return "delay";
    case OS_REC_WAKE:
        return "wake";
    case OS_REC_SUSPEND:
        return "suspend";
    case OS_REC_RESUME:
        return "resume";
    case OS_REC_CREATE:
        return "create";
    case OS_REC_DELETE:
        return "delete";
    default:
        return "?";
    }
}

// A task's instant event, on its own lane.
void instant(const OS_REC &r) noexcept {
    const unsigned lane = lane_of(r.task, r.prio);
    if (lane < kLanes) {
        g_lane_seen[lane] = true;
    }
    begin_event("i", kTaskTid + lane, kind_text(r.kind));
    put_s(",\"s\":\"t\",\"cat\":\"kernel\"");
    put_ts(r.ts);
    put_s(",\"args\":{\"task\":");
    put_q(lane < kLanes ? g_lane_label[lane] : reinterpret_cast<const INT8U *>(""));
    put_s(",\"prio\":");
    put_u(r.prio);
    put_s(",\"by\":");
    if (r.prio2 == OS_REC_BY_ISR) {
        put_qs("interrupt");
    } else if (r.prio2 == OS_REC_BY_MAIN) {
        put_qs("start-up");
    } else {
        put_u(r.prio2);
    }
    if (r.obj_kind != OS_REC_OBJ_NONE) {
        put_s(",\"object\":");
        put_q(r.name);
        put_s(",\"kind\":");
        put_qs(obj_kind_text(r.obj_kind));
    }
    switch (r.kind) {
    case OS_REC_PEND:
        put_s(",\"timeout\":");
        put_u(r.value);
        break;
    case OS_REC_DELAY:
        put_s(",\"ticks\":");
        put_u(r.value);
        break;
    case OS_REC_READY:
        put_s(",\"count\":");
        put_u(r.value);
        put_s(",\"err\":");
        put_u(r.err);
        break;
    case OS_REC_PEND_END:
    case OS_REC_TIMEOUT:
        put_s(",\"err\":");
        put_u(r.err);
        break;
    default:
        break;
    }
    put_s("}}");
}

void interrupt(const OS_REC &r) noexcept {
    const unsigned l = r.line < kLines ? r.line : kLines - 1u;
    g_line_seen[l] = true;
    if (r.kind == OS_REC_INT_ENTER) {
        if (g_line_depth[l] < kNest) {
            g_line_stack[l][g_line_depth[l]] = r.ts;
        }
        ++g_line_depth[l];
        return;
    }
    if (g_line_depth[l] == 0u) {
        return; // an exit whose entry was before the recording
    }
    --g_line_depth[l];
    if (g_line_depth[l] >= kNest) {
        return;
    }
    const INT64U from = g_line_stack[l][g_line_depth[l]];
    begin_event("X", kLineTid + l, l == 0u ? "tick ISR" : "ISR");
    put_s(",\"cat\":\"interrupt\"");
    put_ts(from);
    put_s(",\"dur\":");
    const INT64U d = r.ts > from ? r.ts - from : 0u;
    put_u(d / 1000u);
    put_c('.');
    put_c(static_cast<char>('0' + d % 1000u / 100u));
    put_c(static_cast<char>('0' + d % 100u / 10u));
    put_c(static_cast<char>('0' + d % 10u));
    put_s(",\"args\":{\"line\":");
    put_u(l);
    put_s(",\"nesting\":");
    put_u(r.value);
    // The task the interrupt came in, by the name of its lane.
    const unsigned lane = lane_of(r.task, r.prio);
    put_s(",\"interrupted\":");
    put_q(lane < kLanes ? g_lane_label[lane] : reinterpret_cast<const INT8U *>(""));
    put_s("}}");
}

void thread_meta(unsigned tid, const INT8U *name, unsigned sort) noexcept {
    begin_event("M", tid, "thread_name");
    put_s(",\"args\":{\"name\":");
    put_q(name);
    put_s("}}");
    begin_event("M", tid, "thread_sort_index");
    put_s(",\"args\":{\"sort_index\":");
    put_u(sort);
    put_s("}}");
}

void say_failed() noexcept {
    static const char head[] = "Orvalk recorder: cannot write ";
    unsigned n = 0u;
    while (g_path[n] != '\0') {
        ++n;
    }
    (void)!write(2, head, sizeof head - 1u);
    (void)!write(2, g_path, n);
    (void)!write(2, "\n", 1u);
}

void put_meta_u(const char *key, INT64U v) noexcept {
    put_s(",\"");
    put_s(key);
    put_s("\":");
    put_u(v);
}

} // namespace

BOOLEAN OSRecFlush(void) {
    if (!g_armed || g_flushing.exchange(1) != 0) {
        return 0u;
    }
    OSRecOn = 0u;
    const INT64U t_flush = now();
    const INT32U n = OSRecCount();
    const INT32U dropped = g_dropped.load();
    w.fd = open(g_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    w.failed = w.fd < 0;
    w.len = 0u;
    w.first_event = true;
    for (unsigned p = 0u; p < kLanes; ++p) {
        g_lane_name[p][0] = 0u;
        g_lane_seen[p] = false;
    }
    for (unsigned l = 0u; l < kLines; ++l) {
        g_line_seen[l] = false;
        g_line_depth[l] = 0u;
    }

    // The counts first, for the metadata. Per lane: the switches recorded
    // into it, and the kernel's own count of them (OSTCBCtxSwCtr) as it stood
    // at the lane's last recorded switch; a task created again at the same
    // priority starts a count of its own, added to the lane's. When the two
    // differ, the kernel counted a switch that was never carried out.
    INT32U switches = 0u;
    INT32U incomplete = 0u;
    INT64U t_end = t_flush;
    for (unsigned p = 0u; p < kLanes; ++p) {
        g_lane_in[p] = 0u;
        g_lane_base[p] = 0u;
        g_lane_last[p] = 0u;
    }
    lanes_begin();
    for (INT32U i = 0u; i < n; ++i) {
        const OS_REC &r = g_buf[i];
        const INT8U k = __atomic_load_n(&r.kind, __ATOMIC_ACQUIRE);
        if (k == 0u) {
            ++incomplete;
            continue;
        }
        if (dropped != 0u) {
            t_end = r.ts; // the recorded period ends with the last record
        }
        lanes_follow(r);
        if (k == OS_REC_DELETE) {
            lane_name(lane_of(r.task, r.prio), r.name); // a deleted task keeps its name
        }
        const unsigned in = lane_of(r.task2, r.prio2);
        if (k == OS_REC_SWITCH && in < kLanes) {
            ++switches;
            ++g_lane_in[in];
            g_lane_last[in] = r.value;
        } else if (k == OS_REC_CREATE && r.prio < kLanes) {
            g_lane_base[r.prio] += g_lane_last[r.prio];
            g_lane_last[r.prio] = 0u;
        }
    }
    INT32U kernel_switches = 0u;
    for (unsigned p = 0u; p < kLanes; ++p) {
        kernel_switches += g_lane_base[p] + g_lane_last[p];
    }
    // A task alive now names its lane with the name it has now.
    for (unsigned p = 0u; p < kLanes; ++p) {
        const INT8U t = tcb_index(OSTCBPrioTbl[p]);
        if (t != OS_REC_NO_TASK) {
            lane_name(lane_of(t, static_cast<INT8U>(p)), OSTCBTbl[t].OSTCBTaskName);
        }
    }
    for (unsigned p = 0u; p < kLanes; ++p) {
        lane_label(p, g_lane_label[p]);
    }

    put_s("{\"displayTimeUnit\":\"ms\",\"otherData\":{\"recorder\":\"Orvalk\",\"version\":");
    put_u(OS_VERSION);
    put_s(",\"buffer\":\"stop-when-full\",\"clock\":");
    put_qs(g_clock != nullptr ? "virtual" : "CLOCK_MONOTONIC");
    put_meta_u("capacity", g_cap);
    put_meta_u("records", n);
    put_meta_u("dropped", dropped);
    put_meta_u("incomplete", incomplete);
    put_meta_u("switch_records", switches);
    put_meta_u("kernel_switches", kernel_switches);
    put_s(",\"end_us\":");
    put_us(t_end);
    put_s(",\"lanes\":[");
    bool first_lane = true;
    for (unsigned p = 0u; p < kLanes; ++p) {
        const INT32U kc = g_lane_base[p] + g_lane_last[p];
        if (g_lane_in[p] == 0u && kc == 0u) {
            continue;
        }
        put_s(first_lane ? "{" : ",{");
        first_lane = false;
        put_s("\"prio\":");
        put_u(p);
        put_meta_u("switches_in", g_lane_in[p]);
        put_meta_u("kernel_count", kc);
        put_c('}');
    }
    put_c(']');
    put_s("},\"traceEvents\":[");
    begin_event("M", 0u, "process_name");
    put_s(",\"args\":{\"name\":\"Orvalk\"}}");

    int cur = -1;
    INT64U since = 0u;
    INT64U last = g_t0;
    lanes_begin();
    for (INT32U i = 0u; i < n; ++i) {
        if (__atomic_load_n(&g_buf[i].kind, __ATOMIC_ACQUIRE) == 0u) {
            continue;
        }
        OS_REC r = g_buf[i];
        lanes_follow(r);
        // One processor: records follow one another, and a clock read a
        // little late on one thread must not run a slice backwards.
        if (r.ts < last) {
            r.ts = last;
        }
        last = r.ts;
        switch (r.kind) {
        case OS_REC_START:
        case OS_REC_SWITCH:
            if (cur >= 0) {
                slice(static_cast<unsigned>(cur), since, r.ts);
            }
            cur = static_cast<int>(lane_of(r.task2, r.prio2));
            since = r.ts;
            break;
        case OS_REC_INT_ENTER:
        case OS_REC_INT_EXIT:
            interrupt(r);
            break;
        case OS_REC_TICK:
            g_line_seen[0] = true;
            begin_event("i", kLineTid, "tick");
            put_s(",\"s\":\"t\",\"cat\":\"tick\"");
            put_ts(r.ts);
            put_s(",\"args\":{\"OSTime\":");
            put_u(r.value);
            put_s("}}");
            break;
        case OS_REC_CPU:
            begin_event("C", 0u, "CPU usage");
            put_ts(r.ts);
            put_s(",\"args\":{\"percent\":");
            put_u(r.value);
            put_s("}}");
            break;
        default:
            instant(r);
            break;
        }
    }
    if (cur >= 0) {
        slice(static_cast<unsigned>(cur), since, t_end > since ? t_end : since);
    }

    for (unsigned p = 0u; p < kLanes; ++p) {
        if (g_lane_seen[p]) {
            thread_meta(kTaskTid + p, g_lane_label[p], p);
        }
    }
    for (unsigned l = 0u; l < kLines; ++l) {
        if (g_line_seen[l]) {
            INT8U label[16] = {'I', 'R', 'Q', ' ', static_cast<INT8U>('0' + l), 0u};
            if (l == 0u) {
                const char *t = "IRQ 0 (tick)";
                unsigned i = 0u;
                for (; t[i] != '\0'; ++i) {
                    label[i] = static_cast<INT8U>(t[i]);
                }
                label[i] = 0u;
            }
            thread_meta(kLineTid + l, label, kLanes + l);
        }
    }
    put_s("\n]}\n");
    drain();
    const bool ok = !w.failed;
    if (w.fd >= 0) {
        (void)close(w.fd);
    }
    if (!ok) {
        // The one word the recorder says: at the end, so never while tasks
        // run; a plain write, as everything here may run in a signal handler.
        say_failed();
    }
    g_armed = false;
    g_flushing.store(0);
    return ok ? 1u : 0u;
}
