// os_sim.cpp - the deterministic simulation port (see os_sim.h for the
// principle of operation).
//
// Invariants this file owns:
//  - exactly one context runs: the host (index kHost) or the coroutine of one
//    task control block (index = position in OSTCBTbl);
//  - once OSStart has run, the host runs only while the idle task is current,
//    and every coroutine that runs was resumed by a switch the kernel
//    requested (or, for the idle task, by OSSimIdle);
//  - each context carries its own copy of the interrupt flag, saved when it is
//    suspended and restored when it resumes.
#include "os_sim.h"

#include "os_point.h"
#include "os_port_contract.h"
#include "os_sim_explore.h"
#include "os_rec.h"

#include <ucontext.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define OS_SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OS_SIM_ASAN 1
#endif
#endif
#ifndef OS_SIM_ASAN
#define OS_SIM_ASAN 0
#endif

// Valgrind's client requests (Debian's valgrind package ships the header):
// each does nothing unless the program runs under valgrind.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define OS_SIM_VALGRIND 1
#else
#define OS_SIM_VALGRIND 0
#endif

#if OS_SIM_ASAN
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

constexpr int kHost = -1;
constexpr unsigned kNumCoros = OS_MAX_TASKS + OS_N_SYS_TASKS;

struct Context {
    ucontext_t uc;
    bool live; // built by OSTCBInitHook since the last OSInitHookBegin
    bool flag; // interrupt flag saved while suspended
    OS_TASK_FN entry;
    void *arg;
    const void *stk_bottom; // for the sanitizer's fiber switches
    size_t stk_size;
};

alignas(64) unsigned char g_stacks[kNumCoros][OS_SIM_CORO_STK_SIZE];
Context g_coro[kNumCoros];
// Valgrind's ids of the coroutine stacks, 0: not registered yet.
unsigned g_stack_ids[kNumCoros];
Context g_host;
int g_running = kHost;
int g_switch_from = kHost;
bool g_flag = true;
bool g_host_waiting = false;
INT32U g_idle_at_enter = 0u; // OSIdleCtr when the idle task last entered
INT32U g_enters = 0u;
// Critical sections entered since the host last had control. Tasks that
// never block (a kernel fault that stops switching, or a test's busy loop)
// would otherwise hang the host thread for ever.
INT32U g_enters_since_host = 0u;
constexpr INT32U kRunawayEnters = 20000000u;
INT32U g_leaves = 0u;
INT32U g_switches = 0u;
INT32U g_faults = 0u;
char g_fault_text[256];

// The explorer's hooks (os_sim_explore.h); null while nothing explores.
os_sim::PointHook g_point_hook = nullptr;
os_sim::HostHook g_host_hook = nullptr;
// Interrupt sequences each context is inside (host at [0], task i at
// [i + 1]): kept per context because a task can be switched away from in the
// middle of one and another task run meanwhile.
INT8U g_isr_depth[kNumCoros + 1u];
INT32U g_ticks_early = 0u;
INT32U g_host_ticks = 0u;

// Virtual time for the recorder: each critical section entered moves it on
// by 1 us, and each tick moves it to the next 20 ms boundary, so that every
// run of a scenario gives the same timestamps.
constexpr INT64U kVirtualStepNs = 1000u;
constexpr INT64U kVirtualTickNs = 1000000000u / OS_TICKS_PER_SEC;
INT64U g_vclock_ns = 0u;
INT64U virtual_clock() { return g_vclock_ns; }

Context &ctx(int i) { return i == kHost ? g_host : g_coro[i]; }

void fault(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fault(const char *fmt, ...) {
    if (g_faults++ == 0u) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(g_fault_text, sizeof g_fault_text, fmt, ap);
        va_end(ap);
    }
}

int index_of(const OS_TCB *ptcb) {
    if (ptcb < &OSTCBTbl[0] || ptcb >= &OSTCBTbl[kNumCoros]) {
        return kHost;
    }
    return static_cast<int>(ptcb - &OSTCBTbl[0]);
}

int idle_index() { return index_of(OSTCBPrioTbl[OS_TASK_IDLE_PRIO]); }

// A task leaving a critical section or marking a point: see os_sim_explore.h.
void point(os_sim::PointKind kind) {
    if (g_point_hook != nullptr && g_flag && g_running != kHost && OSRunning == 1u &&
        g_isr_depth[g_running + 1] == 0u && g_running != idle_index()) {
        g_point_hook(kind);
    }
}

// Called first in a context that has just been resumed by swapcontext (or
// entered for the first time): completes the sanitizer's fiber switch and
// learns the host stack's bounds the first time the host is left.
void arrived(void *fake_stack) {
#if OS_SIM_ASAN
    const void *old_bottom = nullptr;
    size_t old_size = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &old_bottom, &old_size);
    if (g_switch_from == kHost) {
        g_host.stk_bottom = old_bottom;
        g_host.stk_size = old_size;
    }
#else
    (void)fake_stack;
#endif
}

#if OS_SIM_ASAN
// The sanitizer's own swapcontext wrapper guesses at stack bounds and warns
// on every run; the switches here are annotated exactly (start/finish
// switch fiber, stacks unpoisoned when a context is built), so the C
// library's swapcontext is called directly.
int raw_swapcontext(ucontext_t *from, const ucontext_t *to) {
    using Fn = int (*)(ucontext_t *, const ucontext_t *);
    // Looked up in the C library itself: RTLD_NEXT would find the wrapper.
    static void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    static Fn real = libc != nullptr ? reinterpret_cast<Fn>(dlsym(libc, "swapcontext")) : nullptr;
    return real != nullptr ? real(from, to) : swapcontext(from, to);
}
#endif

// Suspends the running context and resumes context `to`.
void switch_to(int to) {
    const int from = g_running;
    Context &f = ctx(from);
    Context &t = ctx(to);
    f.flag = g_flag;
    g_switch_from = from;
    g_running = to;
    if (from == kHost) {
        g_host_waiting = true;
    }
#if OS_SIM_ASAN
    void *fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, t.stk_bottom, t.stk_size);
    raw_swapcontext(&f.uc, &t.uc);
    arrived(fake_stack);
#else
    swapcontext(&f.uc, &t.uc);
#endif
    if (from == kHost) {
        g_host_waiting = false;
        g_enters_since_host = 0u;
        if (g_host_hook != nullptr) {
            g_host_hook();
        }
    }
    g_flag = f.flag;
}

[[noreturn]] void coro_main() {
    arrived(nullptr);
    Context &self = g_coro[g_running];
    g_flag = self.flag;
    self.entry(self.arg);
    // A task body must never return; keep the system going so that the test
    // can report the fault instead of the host thread ending.
    fault("the body of the task at priority %u returned", OSTCBCur ? OSTCBCur->OSTCBPrio : 255u);
    OSTaskDel(OS_PRIO_SELF);
    for (;;) {
        switch_to(kHost);
    }
}

// The switch itself: the hook sees the outgoing task as current, then the
// incoming task becomes current and its context resumes.
void carry_out(const char *who) {
    if (OSRunning != 1u) {
        fault("%s before OSStart", who);
        return;
    }
    if (g_flag) {
        fault("%s outside a critical section", who);
    }
    if (OSLockNesting != 0u) {
        fault("%s with the scheduler locked", who);
    }
    if (OSIntNesting != 0u) {
        fault("%s at interrupt level", who);
    }
    if (g_running != kHost && &OSTCBTbl[g_running] != OSTCBCur) {
        fault("%s from a task that is not current", who);
    }
    OS_TCB *next = OSTCBHighRdy;
    const int to = index_of(next);
    if (to == kHost || !g_coro[to].live || OSTCBPrioTbl[OSPrioHighRdy] != next) {
        fault("%s to priority %u, which has no task", who, static_cast<unsigned>(OSPrioHighRdy));
        return;
    }
    OSTaskSwHook();
    OS_REC(OSRecSwitch(OSTCBCur, OSTCBHighRdy));
    OSTCBCur = OSTCBHighRdy;
    OSPrioCur = OSPrioHighRdy;
    ++g_switches;
    if (to != g_running) {
        switch_to(to);
    }
}

} // namespace

// ---- Port interface ---------------------------------------------------------

void OSDisableInterruptFlag(void) {
    ++g_enters;
    g_vclock_ns += kVirtualStepNs;
    if (g_running != kHost && ++g_enters_since_host > kRunawayEnters) {
        std::fprintf(stderr,
                     "os_sim: the tasks have not let the host run for %u critical sections;"
                     " the task at priority %u seems never to block\n",
                     static_cast<unsigned>(kRunawayEnters),
                     OSTCBCur != nullptr ? static_cast<unsigned>(OSTCBCur->OSTCBPrio) : 255u);
        std::abort();
    }
    if (!g_flag) {
        fault("critical section entered while interrupts were already disabled");
    }
    g_flag = false;
    g_idle_at_enter = OSIdleCtr;
}

void OSEnableInterruptFlag(void) {
    ++g_leaves;
    if (g_flag) {
        fault("critical section left while interrupts were enabled");
    }
    g_flag = true;
    // The idle task has just counted a pass: hand control to the test driver,
    // as if the next interrupt arrived here.
    if (g_running != kHost && g_running == idle_index() && OSIdleCtr != g_idle_at_enter &&
        g_host_waiting) {
        if (OSIntNesting != 0u) {
            fault("the idle task runs with OSIntNesting %u", static_cast<unsigned>(OSIntNesting));
        }
        switch_to(kHost);
        return;
    }
    point(os_sim::PointKind::Leave);
}

OS_STK *OSTaskStkInit(OS_TASK_FN task, void *pdata, OS_STK *ptos, INT16U opt) {
    (void)opt;
    return OS_StkFrameInit(task, pdata, ptos);
}

BOOLEAN OSInterruptsDisabled(void) { return g_flag ? 0u : 1u; }

void OSInitHookBegin(void) {
    if (g_running != kHost) {
        fault("OSInit called from a task");
    }
    for (auto &c : g_coro) {
        c.live = false;
    }
    g_running = kHost;
    g_switch_from = kHost;
    g_flag = true;
    g_host_waiting = false;
    g_idle_at_enter = 0u;
    g_enters = 0u;
    g_enters_since_host = 0u;
    g_leaves = 0u;
    g_switches = 0u;
    g_faults = 0u;
    g_fault_text[0] = '\0';
    std::memset(g_isr_depth, 0, sizeof g_isr_depth);
    g_ticks_early = 0u;
    g_host_ticks = 0u;
    // A recording started before this OSInit keeps its clock running.
    if (OSRecOn == 0u) {
        g_vclock_ns = 0u;
    }
    OSRecClockSet(virtual_clock);
}

namespace {

// Tells valgrind, once, that g_stacks[i] is a stack: a switch onto it is a
// change of stack, not a huge frame of the current one, and what lies
// between two stacks' pointers is not taken for freed frames.
void register_stack(int i) {
#if OS_SIM_VALGRIND
    if (g_stack_ids[i] == 0u) {
        g_stack_ids[i] = VALGRIND_STACK_REGISTER(g_stacks[i], g_stacks[i] + sizeof g_stacks[i]);
    }
#else
    (void)i;
#endif
}

} // namespace

void OSTCBInitHook(OS_TCB *ptcb) {
    const int i = index_of(ptcb);
    if (i == kHost) {
        fault("OSTCBInitHook with a block outside OSTCBTbl");
        return;
    }
    Context &c = g_coro[i];
    c.entry = OS_StkFrameTask(ptcb->OSTCBStkPtr);
    c.arg = OS_StkFrameArg(ptcb->OSTCBStkPtr);
    c.stk_bottom = g_stacks[i];
    c.stk_size = sizeof g_stacks[i];
    register_stack(i);
#if OS_SIM_ASAN
    // The stack may hold the poisoned frames of an abandoned coroutine.
    ASAN_UNPOISON_MEMORY_REGION(g_stacks[i], sizeof g_stacks[i]);
#endif
    getcontext(&c.uc);
    c.uc.uc_stack.ss_sp = g_stacks[i];
    c.uc.uc_stack.ss_size = sizeof g_stacks[i];
    c.uc.uc_link = nullptr;
    makecontext(&c.uc, coro_main, 0);
    c.flag = true; // a task starts with interrupts enabled
    c.live = true;
}

void OSStartHighRdy(void) {
    const int to = index_of(OSTCBHighRdy);
    if (to == kHost || !g_coro[to].live) {
        fault("OSStartHighRdy without a task to start");
        return;
    }
    OSRunning = 1u;
    // As the real port's first switch pass: the hook runs once, with the
    // outgoing and incoming task the same.
    OSTaskSwHook();
    OS_REC(OSRecSwitch(nullptr, OSTCBHighRdy));
    OSTCBCur = OSTCBHighRdy;
    OSPrioCur = OSPrioHighRdy;
    switch_to(to);
}

void OSCtxSw(void) { carry_out("OSCtxSw"); }

void OSIntCtxSw(void) { carry_out("OSIntCtxSw"); }

// The host is a test, which must go on to report: the misuse is a fault
// like the port's own, and the kernel returns having changed nothing.
void OSFatalMisuse(const char *what) { fault("%s", what); }

// ---- Driving and observing ----------------------------------------------------

void OSSimInterruptLine(INT8U line, OS_SIM_ISR handler, void *arg) {
    if (!g_flag) {
        fault("interrupt raised while interrupts were disabled");
        return;
    }
    INT8U &depth = g_isr_depth[g_running + 1];
    ++depth;
    OSIntEnter();
    OS_REC(OSRecIntEnter(line));
    handler(arg);
    OS_REC(OSRecIntExit(line));
    OSIntExit();
    --depth;
}

void OSSimInterrupt(OS_SIM_ISR handler, void *arg) { OSSimInterruptLine(1u, handler, arg); }

namespace {
void tick_handler(void *) { OSTimeTick(); }

void tick_now() {
    g_vclock_ns = (g_vclock_ns / kVirtualTickNs + 1u) * kVirtualTickNs;
    OSSimInterruptLine(0u, tick_handler, nullptr);
}
} // namespace

void OSSimTick(void) {
    ++g_host_ticks;
    if (g_ticks_early != 0u) {
        --g_ticks_early; // the explorer delivered this one already
        return;
    }
    tick_now();
}

void OSSimTicks(INT32U n) {
    for (INT32U i = 0u; i < n; ++i) {
        OSSimTick();
    }
}

INT32U OSSimTickUntilRun(INT32U max_ticks) {
    for (INT32U i = 0u; i < max_ticks; ++i) {
        const INT32U before = g_switches;
        OSSimTick();
        if (g_switches != before) {
            return i + 1u;
        }
    }
    return max_ticks;
}

void OSSimIdle(INT32U n) {
    const int idle = idle_index();
    if (OSRunning != 1u || g_running != kHost || idle == kHost || OSTCBCur != &OSTCBTbl[idle]) {
        fault("OSSimIdle needs the host in control and the idle task current");
        return;
    }
    for (INT32U i = 0u; i < n; ++i) {
        switch_to(idle);
    }
}

BOOLEAN OSSimIntEnabled(void) { return g_flag ? 1u : 0u; }
INT32U OSSimEnterCount(void) { return g_enters; }
INT32U OSSimLeaveCount(void) { return g_leaves; }
INT32U OSSimSwitchCount(void) { return g_switches; }
BOOLEAN OSSimInTask(void) { return g_running != kHost ? 1u : 0u; }
INT32U OSSimFaultCount(void) { return g_faults; }
const char *OSSimFaultText(void) { return g_fault_text; }
void OSSimFaultClear(void) {
    g_faults = 0u;
    g_fault_text[0] = '\0';
}

void OSSimPoint(void) { point(os_sim::PointKind::Marked); }

// ---- The explorer's side (os_sim_explore.h) ----------------------------------

void os_sim::set_hooks(PointHook point_hook, HostHook host_hook) {
    g_point_hook = point_hook;
    g_host_hook = host_hook;
}

void os_sim::tick_early() {
    ++g_ticks_early;
    tick_now();
}

INT32U os_sim::ticks_early() { return g_ticks_early; }

INT32U os_sim::host_ticks() { return g_host_ticks; }

void os_sim::to_host() {
    if (g_running != kHost) {
        switch_to(kHost);
    }
}
