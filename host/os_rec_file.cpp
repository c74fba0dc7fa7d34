/*
 * os_rec_file.cpp - the recorder's file writer (see os_rec.h): a finished
 * recording as trace-event JSON. Host code that both ports carry (with
 * os_rec_host.cpp): the kernel keeps the records and makes no host call.
 *
 * The writer uses only open/write/close and static storage: it may run on a
 * task's small stack at exit or in a fatal signal's handler, after every
 * other thread is held or ended. It holds the recording from OS_RecTake to
 * OS_RecDone, so a second call meanwhile (or later) writes nothing.
 */
#include "os_rec.h"

#include <fcntl.h>
#include <unistd.h>

// ---- The writer ------------------------------------------------------------------

namespace {

constexpr unsigned kTcbs = OS_MAX_TASKS + OS_N_SYS_TASKS;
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
    INT64U t0; // the start of the recording: time 0 of the file
};
Writer w;

INT8U g_lane_name[kLanes][OS_TASK_NAME_SIZE];
INT8U g_lane_label[kLanes][OS_TASK_NAME_SIZE + 8u]; // "Name (prio)"
bool g_lane_seen[kLanes];
INT8U g_lane_of[kTcbs]; // each control block's lane at the record in hand
bool g_line_seen[kLines];
INT64U g_line_stack[kLines][kNest];
unsigned g_line_depth[kLines];
INT32U g_lane_in[kLanes];   // switch records into the lane
INT32U g_lane_base[kLanes]; // kernel counts of earlier tasks at the priority
INT32U g_lane_last[kLanes]; // the kernel's count at the last switch into it

// What the first pass over the records finds, for the metadata.
struct Totals {
    INT32U switches;
    INT32U kernel_switches;
    INT32U incomplete;
    INT64U t_end; // the end of the recorded period
};

void copy_name(INT8U *dst, const INT8U *src) noexcept {
    INT8U i = 0u;
    for (; i + 1u < OS_EVENT_NAME_SIZE && src[i] != 0u; ++i) {
        dst[i] = src[i];
    }
    dst[i] = 0u;
}

void lanes_begin(const OS_REC_RUN &run) noexcept {
    for (unsigned i = 0u; i < kTcbs; ++i) {
        g_lane_of[i] = run.arm_lane[i];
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

// Nanoseconds as microseconds with three decimals.
void put_ns_as_us(INT64U ns) noexcept {
    put_u(ns / 1000u);
    put_c('.');
    const auto frac = static_cast<unsigned>(ns % 1000u);
    put_c(static_cast<char>('0' + frac / 100u));
    put_c(static_cast<char>('0' + frac / 10u % 10u));
    put_c(static_cast<char>('0' + frac % 10u));
}

INT64U since_start(INT64U ts) noexcept { return ts > w.t0 ? ts - w.t0 : 0u; }

// A time of the recorder's clock as microseconds since the start.
void put_us(INT64U ts) noexcept { put_ns_as_us(since_start(ts)); }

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

void put_meta_u(const char *key, INT64U v) noexcept {
    put_s(",\"");
    put_s(key);
    put_s("\":");
    put_u(v);
}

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

const INT8U *lane_label_of(unsigned lane) noexcept {
    return lane < kLanes ? g_lane_label[lane] : reinterpret_cast<const INT8U *>("");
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
    const INT64U a = since_start(from);
    const INT64U b = since_start(to);
    put_ns_as_us(b > a ? b - a : 0u);
    put_s(",\"args\":{\"prio\":");
    put_u(prio);
    put_s("}}");
}

// Names of the object kinds (OS_EVENT_TYPE_*) and of the instants' kinds.
constexpr const char *kObjText[] = {"", "mailbox", "queue", "semaphore", "mutex", "flags"};
static_assert(OS_EVENT_TYPE_MBOX == 1u && OS_EVENT_TYPE_FLAG == 5u);
constexpr const char *kKindText[] = {"?",       "?",        "?",      "?",       "?",     "?",
                                     "pend",    "pend end", "post",   "timeout", "delay", "wake",
                                     "suspend", "resume",   "create", "delete"};
static_assert(OS_REC_PEND == 6u && OS_REC_DELETE == 15u);

const char *obj_kind_text(INT8U k) noexcept { return k < 6u ? kObjText[k] : ""; }

const char *kind_text(INT8U k) noexcept { return k < 16u ? kKindText[k] : "?"; }

// Who made the kernel call: a task's priority, or the interrupt or start-up.
void put_by(INT8U by) noexcept {
    put_s(",\"by\":");
    if (by == OS_REC_BY_ISR) {
        put_qs("interrupt");
    } else if (by == OS_REC_BY_MAIN) {
        put_qs("start-up");
    } else {
        put_u(by);
    }
}

// The arguments only some kinds of instant carry.
void put_kind_args(const OS_REC &r) noexcept {
    switch (r.kind) {
    case OS_REC_PEND:
        put_meta_u("timeout", r.value);
        break;
    case OS_REC_DELAY:
        put_meta_u("ticks", r.value);
        break;
    case OS_REC_READY:
        put_meta_u("count", r.value);
        put_meta_u("err", r.err);
        break;
    case OS_REC_PEND_END:
    case OS_REC_TIMEOUT:
        put_meta_u("err", r.err);
        break;
    default:
        break;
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
    put_q(lane_label_of(lane));
    put_meta_u("prio", r.prio);
    put_by(r.prio2);
    if (r.obj_kind != OS_REC_OBJ_NONE) {
        put_s(",\"object\":");
        put_q(r.name);
        put_s(",\"kind\":");
        put_qs(obj_kind_text(r.obj_kind));
    }
    put_kind_args(r);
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
    put_ns_as_us(r.ts > from ? r.ts - from : 0u);
    put_s(",\"args\":{\"line\":");
    put_u(l);
    put_meta_u("nesting", r.value);
    // The task the interrupt came in, by the name of its lane.
    put_s(",\"interrupted\":");
    put_q(lane_label_of(lane_of(r.task, r.prio)));
    put_s("}}");
}

void put_tick(const OS_REC &r) noexcept {
    g_line_seen[0] = true;
    begin_event("i", kLineTid, "tick");
    put_s(",\"s\":\"t\",\"cat\":\"tick\"");
    put_ts(r.ts);
    put_s(",\"args\":{\"OSTime\":");
    put_u(r.value);
    put_s("}}");
}

void put_cpu(const OS_REC &r) noexcept {
    begin_event("C", 0u, "CPU usage");
    put_ts(r.ts);
    put_s(",\"args\":{\"percent\":");
    put_u(r.value);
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

void say_failed(const char *path) noexcept {
    static const char head[] = "Orvalk recorder: cannot write ";
    unsigned n = 0u;
    while (path[n] != '\0') {
        ++n;
    }
    (void)!write(2, head, sizeof head - 1u);
    (void)!write(2, path, n);
    (void)!write(2, "\n", 1u);
}

// ---- The file, step by step --------------------------------------------------------

void begin_file(const OS_REC_RUN &run) noexcept {
    w.fd = open(run.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    w.failed = w.fd < 0;
    w.len = 0u;
    w.first_event = true;
    w.t0 = run.t0;
    for (unsigned p = 0u; p < kLanes; ++p) {
        g_lane_name[p][0] = 0u;
        g_lane_seen[p] = false;
        g_lane_in[p] = 0u;
        g_lane_base[p] = 0u;
        g_lane_last[p] = 0u;
    }
    for (unsigned l = 0u; l < kLines; ++l) {
        g_line_seen[l] = false;
        g_line_depth[l] = 0u;
    }
}

void count_record(const OS_REC &r, Totals &t) noexcept {
    lanes_follow(r);
    if (r.kind == OS_REC_DELETE) {
        lane_name(lane_of(r.task, r.prio), r.name); // a deleted task keeps its name
    }
    const unsigned in = lane_of(r.task2, r.prio2);
    if (r.kind == OS_REC_SWITCH && in < kLanes) {
        ++t.switches;
        ++g_lane_in[in];
        g_lane_last[in] = r.value;
    } else if (r.kind == OS_REC_CREATE && r.prio < kLanes) {
        g_lane_base[r.prio] += g_lane_last[r.prio];
        g_lane_last[r.prio] = 0u;
    }
}

// The counts first, for the metadata. Per lane: the switches recorded into
// it, and the kernel's own count of them (OSTCBCtxSwCtr) as it stood at the
// lane's last recorded switch; a task created again at the same priority
// starts a count of its own, added to the lane's. When the two differ, the
// kernel counted a switch that was never carried out.
Totals count_records(const OS_REC_RUN &run) noexcept {
    Totals t{0u, 0u, 0u, run.t_stop};
    lanes_begin(run);
    for (INT32U i = 0u; i < run.count; ++i) {
        OS_REC r;
        if (OSRecGet(i, &r) == 0u) {
            ++t.incomplete;
            continue;
        }
        if (run.dropped != 0u) {
            t.t_end = r.ts; // the recorded period ends with the last record
        }
        count_record(r, t);
    }
    for (unsigned p = 0u; p < kLanes; ++p) {
        t.kernel_switches += g_lane_base[p] + g_lane_last[p];
    }
    return t;
}

// A task alive now names its lane with the name it has now.
void label_lanes() noexcept {
    for (unsigned p = 0u; p < kLanes; ++p) {
        const INT8U t = OS_RecTaskIndex(OSTCBPrioTbl[p]);
        if (t != OS_REC_NO_TASK) {
            lane_name(lane_of(t, static_cast<INT8U>(p)), OSTCBTbl[t].OSTCBTaskName);
        }
    }
    for (unsigned p = 0u; p < kLanes; ++p) {
        lane_label(p, g_lane_label[p]);
    }
}

void put_lane_counts() noexcept {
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
}

void put_header(const OS_REC_RUN &run, const Totals &t) noexcept {
    put_s("{\"displayTimeUnit\":\"ms\",\"otherData\":{\"recorder\":\"Orvalk\",\"version\":");
    put_u(OS_VERSION);
    put_s(",\"buffer\":\"stop-when-full\",\"clock\":");
    put_qs(run.virtual_clock != 0u ? "virtual" : "CLOCK_MONOTONIC");
    put_meta_u("capacity", run.capacity);
    put_meta_u("records", run.count);
    put_meta_u("dropped", run.dropped);
    put_meta_u("incomplete", t.incomplete);
    put_meta_u("switch_records", t.switches);
    put_meta_u("kernel_switches", t.kernel_switches);
    put_s(",\"end_us\":");
    put_us(t.t_end);
    put_lane_counts();
    put_s("},\"traceEvents\":[");
    begin_event("M", 0u, "process_name");
    put_s(",\"args\":{\"name\":\"Orvalk\"}}");
}

void put_event(const OS_REC &r) noexcept {
    switch (r.kind) {
    case OS_REC_INT_ENTER:
    case OS_REC_INT_EXIT:
        interrupt(r);
        break;
    case OS_REC_TICK:
        put_tick(r);
        break;
    case OS_REC_CPU:
        put_cpu(r);
        break;
    default:
        instant(r);
        break;
    }
}

// The events in record order: a slice for each stretch a task ran, from
// the switch into it to the next switch (the last one to t_end).
void put_records(const OS_REC_RUN &run, INT64U t_end) noexcept {
    int cur = -1;
    INT64U since = 0u;
    INT64U last = run.t0;
    lanes_begin(run);
    for (INT32U i = 0u; i < run.count; ++i) {
        OS_REC r;
        if (OSRecGet(i, &r) == 0u) {
            continue;
        }
        lanes_follow(r);
        // One processor: records follow one another, and a clock read a
        // little late on one thread must not run a slice backwards.
        if (r.ts < last) {
            r.ts = last;
        }
        last = r.ts;
        if (r.kind == OS_REC_START || r.kind == OS_REC_SWITCH) {
            if (cur >= 0) {
                slice(static_cast<unsigned>(cur), since, r.ts);
            }
            cur = static_cast<int>(lane_of(r.task2, r.prio2));
            since = r.ts;
        } else {
            put_event(r);
        }
    }
    if (cur >= 0) {
        slice(static_cast<unsigned>(cur), since, t_end > since ? t_end : since);
    }
}

void put_lane_meta() noexcept {
    for (unsigned p = 0u; p < kLanes; ++p) {
        if (g_lane_seen[p]) {
            thread_meta(kTaskTid + p, g_lane_label[p], p);
        }
    }
    for (unsigned l = 0u; l < kLines; ++l) {
        if (g_line_seen[l]) {
            INT8U label[16] = {'I', 'R', 'Q', ' ', static_cast<INT8U>('0' + l), 0u};
            if (l == 0u) {
                copy_name(label, reinterpret_cast<const INT8U *>("IRQ 0 (tick)"));
            }
            thread_meta(kLineTid + l, label, kLanes + l);
        }
    }
}

bool end_file(const OS_REC_RUN &run) noexcept {
    put_s("\n]}\n");
    drain();
    const bool ok = !w.failed;
    if (w.fd >= 0) {
        (void)close(w.fd);
    }
    if (!ok) {
        // The one word the recorder says: at the end, so never while tasks
        // run; a plain write, as everything here may run in a signal handler.
        say_failed(run.path);
    }
    return ok;
}

} // namespace

BOOLEAN OSRecFlush(void) {
    const OS_REC_RUN *run = OS_RecTake();
    if (run == nullptr) {
        return 0u;
    }
    begin_file(*run);
    const Totals t = count_records(*run);
    label_lanes();
    put_header(*run, t);
    put_records(*run, t.t_end);
    put_lane_meta();
    const bool ok = end_file(*run);
    OS_RecDone();
    return ok ? 1u : 0u;
}
