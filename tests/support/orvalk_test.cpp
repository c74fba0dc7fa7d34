// orvalk_test.cpp - the application hooks, run log, task helpers, snapshot
// and fixture of the test support (see orvalk_test.h).
#include "orvalk_test.h"

#include <cstring>
#include <memory>
#include <sstream>

namespace orvalk_test {
namespace {

// Counters and optional callbacks behind the kernel hooks at the end of the file. Each hook counts
// first and then calls its callback if one is set, so a callback sees a count that includes its
// own call.
Hooks g_hooks;
std::vector<std::string> g_run_log;
// One entry per task switch: the incoming task's priority, or -1 when OSTCBHighRdy was null.
std::vector<int> g_switches;
// The first broken kernel invariant seen at a switch, with the switch's
// number; empty while none was.
std::string g_broken_at_switch;
// Bodies live until the next test: a refused or deleted task's body may still
// be referenced by a coroutine that is never resumed.
std::vector<std::unique_ptr<Body>> g_bodies;
// One stack per priority, so a task created again at the same priority gets the same memory.
OS_STK g_stacks[OS_LOWEST_PRIO + 1u][kTaskStkSize];

// The comma goes in only once there is text before it: "a", "", "b" gives "a,,b", but an empty
// first part leaves no comma behind.
std::string join(const std::vector<std::string> &parts) {
    std::string out;
    for (const auto &p : parts) {
        if (!out.empty()) {
            out += ',';
        }
        out += p;
    }
    return out;
}

// Entry function of the tasks spawned here; arg must be a Body pointer from body_arg.
void run_body(void *arg) {
    (*static_cast<Body *>(arg))();
    // A task function must not return to the kernel, so a body that ends deletes its own task.
    // Should the deletion call come back, park() still keeps this function from returning.
    OSTaskDel(OS_PRIO_SELF);
    park();
}

} // namespace

Hooks &hooks() { return g_hooks; }
void reset_hooks() { g_hooks = Hooks{}; }

void note(int value) { g_run_log.push_back(std::to_string(value)); }
void note(const std::string &text) { g_run_log.push_back(text); }
std::string run_log() { return join(g_run_log); }
void clear_run_log() { g_run_log.clear(); }
// Switches to 10, 11 and then 63 give "10,11,63".
std::string switch_trace() {
    std::vector<std::string> parts;
    for (int p : g_switches) {
        parts.push_back(std::to_string(p));
    }
    return join(parts);
}

// The stack grows downwards, so a task starts at the highest element. prio is not checked and must
// not exceed OS_LOWEST_PRIO.
OS_STK *stack_top(INT8U prio) { return &g_stacks[prio][kTaskStkSize - 1u]; }
OS_STK *stack_bottom(INT8U prio) { return &g_stacks[prio][0]; }

OS_TASK_FN body_entry() { return run_body; }
// Each body gets its own heap object, so the pointer handed to the kernel stays valid when
// g_bodies grows and moves its elements. The priority plays no part.
void *body_arg(INT8U /*prio*/, Body body) {
    g_bodies.push_back(std::make_unique<Body>(std::move(body)));
    return g_bodies.back().get();
}

// The body is stored before the kernel decides, so it is kept even when creation is refused. The
// kernel's error code goes back unchecked, which lets a test provoke a refusal.
INT8U spawn(INT8U prio, Body body) {
    void *arg = body_arg(prio, std::move(body));
    return OSTaskCreate(run_body, arg, stack_top(prio), prio);
}

INT8U spawn_ext(INT8U prio, Body body, INT16U id, INT16U opt, void *pext) {
    void *arg = body_arg(prio, std::move(body));
    return OSTaskCreateExt(run_body, arg, stack_top(prio), prio, id, stack_bottom(prio),
                           kTaskStkSize, pext, opt);
}

// The loop matters: a parked task that another task or the test resumes suspends itself again
// instead of running on.
void park() {
    for (;;) {
        OSTaskSuspend(OS_PRIO_SELF);
    }
}

// Adds the terminating zero that kernel names need: "Sensor" becomes 7 bytes.
Text::Text(const std::string &s) : bytes_(s.begin(), s.end()) { bytes_.push_back(0u); }

std::string str(const INT8U *name) { return std::string(reinterpret_cast<const char *>(name)); }

// Copies kernel globals without entering a critical section. Pointers are kept as addresses, and
// the table copies take their size from the snapshot's arrays, which must therefore match the
// kernel's. A field added here is compared only if diff() names it too.
KernelSnapshot KernelSnapshot::take() {
    KernelSnapshot s{};
    s.running = OSRunning;
    s.time = OSTime;
    s.int_nesting = OSIntNesting;
    s.lock_nesting = OSLockNesting;
    s.prio_cur = OSPrioCur;
    s.prio_high_rdy = OSPrioHighRdy;
    s.tcb_cur = OSTCBCur;
    s.tcb_high_rdy = OSTCBHighRdy;
    s.tcb_list = OSTCBList;
    s.tcb_free_list = OSTCBFreeList;
    std::memcpy(s.tcb_prio_tbl, OSTCBPrioTbl, sizeof s.tcb_prio_tbl);
    std::memcpy(s.tcb_tbl, OSTCBTbl, sizeof s.tcb_tbl);
    s.rdy_grp = OSRdyGrp;
    std::memcpy(s.rdy_tbl, OSRdyTbl, sizeof s.rdy_tbl);
    s.ctx_sw_ctr = OSCtxSwCtr;
    s.task_ctr = OSTaskCtr;
    s.tick_step_state = OSTickStepState;
    s.stat_rdy = OSStatRdy;
    s.idle_ctr_max = OSIdleCtrMax;
    std::memcpy(s.event_tbl, OSEventTbl, sizeof s.event_tbl);
    s.event_free_list = OSEventFreeList;
    std::memcpy(s.q_tbl, OSQTbl, sizeof s.q_tbl);
    s.q_free_list = OSQFreeList;
    std::memcpy(s.flag_tbl, OSFlagTbl, sizeof s.flag_tbl);
    s.flag_free_list = OSFlagFreeList;
    std::memcpy(s.mem_tbl, OSMemTbl, sizeof s.mem_tbl);
    s.mem_free_list = OSMemFreeList;
    return s;
}

namespace {

// Compares raw bytes, so a pointer counts as changed when its address differs, whatever it points
// to.
template <typename T>
void compare(std::ostringstream &out, const char *name, const T &a, const T &b) {
    if (std::memcmp(&a, &b, sizeof a) != 0) {
        out << name << " changed; ";
    }
}

// Reports each differing entry by index, such as "OSTCBTbl[3] changed; ", to show which block was
// touched.
template <typename T, size_t N>
void compare_table(std::ostringstream &out, const char *name, const T (&a)[N], const T (&b)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof a[i]) != 0) {
            out << name << "[" << i << "] changed; ";
        }
    }
}

} // namespace

// Empty when the snapshots match, so a test can take one before and one after a call and expect
// "".
std::string diff(const KernelSnapshot &a, const KernelSnapshot &b) {
    std::ostringstream out;
    compare(out, "OSRunning", a.running, b.running);
    compare(out, "OSTime", a.time, b.time);
    compare(out, "OSIntNesting", a.int_nesting, b.int_nesting);
    compare(out, "OSLockNesting", a.lock_nesting, b.lock_nesting);
    compare(out, "OSPrioCur", a.prio_cur, b.prio_cur);
    compare(out, "OSPrioHighRdy", a.prio_high_rdy, b.prio_high_rdy);
    compare(out, "OSTCBCur", a.tcb_cur, b.tcb_cur);
    compare(out, "OSTCBHighRdy", a.tcb_high_rdy, b.tcb_high_rdy);
    compare(out, "OSTCBList", a.tcb_list, b.tcb_list);
    compare(out, "OSTCBFreeList", a.tcb_free_list, b.tcb_free_list);
    compare_table(out, "OSTCBPrioTbl", a.tcb_prio_tbl, b.tcb_prio_tbl);
    compare_table(out, "OSTCBTbl", a.tcb_tbl, b.tcb_tbl);
    compare(out, "OSRdyGrp", a.rdy_grp, b.rdy_grp);
    compare_table(out, "OSRdyTbl", a.rdy_tbl, b.rdy_tbl);
    compare(out, "OSCtxSwCtr", a.ctx_sw_ctr, b.ctx_sw_ctr);
    compare(out, "OSTaskCtr", a.task_ctr, b.task_ctr);
    compare(out, "OSTickStepState", a.tick_step_state, b.tick_step_state);
    compare(out, "OSStatRdy", a.stat_rdy, b.stat_rdy);
    compare(out, "OSIdleCtrMax", a.idle_ctr_max, b.idle_ctr_max);
    compare_table(out, "OSEventTbl", a.event_tbl, b.event_tbl);
    compare(out, "OSEventFreeList", a.event_free_list, b.event_free_list);
    compare_table(out, "OSQTbl", a.q_tbl, b.q_tbl);
    compare(out, "OSQFreeList", a.q_free_list, b.q_free_list);
    compare_table(out, "OSFlagTbl", a.flag_tbl, b.flag_tbl);
    compare(out, "OSFlagFreeList", a.flag_free_list, b.flag_free_list);
    compare_table(out, "OSMemTbl", a.mem_tbl, b.mem_tbl);
    compare(out, "OSMemFreeList", a.mem_free_list, b.mem_free_list);
    return out.str();
}

// OSInit comes last because hooks that fire inside it write to the state cleared above. A test
// that calls OSInit again itself keeps its logs, counters and bodies, since only this method
// clears them.
void KernelTest::SetUp() {
    reset_hooks();
    g_run_log.clear();
    g_switches.clear();
    g_broken_at_switch.clear();
    g_bodies.clear();
    std::memset(g_stacks, 0, sizeof g_stacks);
    OSInit();
}

// These are EXPECT checks, so one failure does not hide the others.
void KernelTest::TearDown() {
    EXPECT_EQ(OSSimFaultCount(), 0u) << "port fault: " << OSSimFaultText();
    EXPECT_TRUE(OSSimIntEnabled()) << "the test ended with interrupts disabled";
    // The kernel's own invariants, whatever the test looked at: a fault that
    // leaves a table or list inconsistent fails every test that reaches it.
    EXPECT_EQ(g_broken_at_switch, "") << "kernel inconsistent at a switch";
    // Null means consistent; it is mapped to "" so that a failure prints the kernel's own text.
    const char *broken = OS_KernelCheck();
    EXPECT_EQ(std::string(broken != nullptr ? broken : ""), "") << "kernel inconsistent at the end";
}

// Keeps only the first failure, since later ones may merely follow from it.
void check_at_switch() {
    if (!g_broken_at_switch.empty()) {
        return;
    }
    if (const char *broken = OS_KernelCheck()) {
        // OSTaskSwHook logs the switch before calling this, so the size is the current switch's
        // number, counting from 1.
        g_broken_at_switch = "switch " + std::to_string(g_switches.size()) + ": " + broken;
    }
}

} // namespace orvalk_test

// ---- Application hook bodies ----------------------------------------------
// C linkage comes from their declarations in orvalk.h.
using orvalk_test::g_hooks;

void OSInitHookEnd(void) {
    ++g_hooks.init_end;
    if (g_hooks.on_init_end) {
        g_hooks.on_init_end();
    }
}

void OSTaskCreateHook(OS_TCB *ptcb) {
    ++g_hooks.task_create;
    // Only the pointer is kept, not a copy: a test that needs the block's contents as they are now
    // must read them in the callback.
    g_hooks.last_created = ptcb;
    if (g_hooks.on_task_create) {
        g_hooks.on_task_create(ptcb);
    }
}

void OSTaskDelHook(OS_TCB *ptcb) {
    ++g_hooks.task_del;
    g_hooks.last_deleted = ptcb;
    if (g_hooks.on_task_del) {
        g_hooks.on_task_del(ptcb);
    }
}

void OSTaskIdleHook(void) {
    ++g_hooks.task_idle;
    if (g_hooks.on_task_idle) {
        g_hooks.on_task_idle();
    }
}

void OSTaskStatHook(void) {
    ++g_hooks.task_stat;
    if (g_hooks.on_task_stat) {
        g_hooks.on_task_stat();
    }
}

void OSTaskSwHook(void) {
    ++g_hooks.task_sw;
    // Logged before the check, which takes its switch number from this list; the callback runs
    // last and finds both the trace and the check result up to date.
    orvalk_test::g_switches.push_back(OSTCBHighRdy != nullptr ? OSTCBHighRdy->OSTCBPrio : -1);
    orvalk_test::check_at_switch();
    if (g_hooks.on_task_sw) {
        g_hooks.on_task_sw();
    }
}

void OSTimeTickHook(void) {
    ++g_hooks.time_tick;
    if (g_hooks.on_time_tick) {
        g_hooks.on_time_tick();
    }
}
