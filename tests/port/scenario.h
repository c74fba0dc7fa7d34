// scenario.h - what the port scenarios share: output, checks, task
// creation, and the table that names them.
#ifndef ORVALK_TESTS_PORT_SCENARIO_H
#define ORVALK_TESTS_PORT_SCENARIO_H

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "orvalk.h"
#include "os_cpu.h"

inline const char *g_name = "?";

void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void out(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) {
        ssize_t w = write(1, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
        (void)w;
    }
}

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] inline void fail(const char *fmt, ...) {
    char msg[400];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
    out("FAIL %s: %s\n", g_name, msg);
    std::exit(1);
}

#define CHECK(cond, ...)       \
    do {                       \
        if (!(cond)) {         \
            fail(__VA_ARGS__); \
        }                      \
    } while (0)

[[noreturn]] inline void pass() {
    std::fflush(stdout);
    out("PASS %s\n", g_name);
    std::exit(0);
}

inline double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

constexpr int kStkWords = 512;
inline OS_STK g_stacks[64][kStkWords];

// A task at prio, with id = prio so that OSTCBCur->OSTCBId names it.
inline void spawn(OS_TASK_FN fn, INT8U prio, void *arg = nullptr) {
    INT8U err = OSTaskCreateExt(fn, arg, &g_stacks[prio][kStkWords - 1], prio, prio, &g_stacks[prio][0],
                                kStkWords, nullptr, OS_TASK_OPT_NONE);
    CHECK(err == OS_ERR_NONE, "creating the task of priority %u: error %u", prio, err);
}

// The switch hook runs the kernel's consistency check at every switch (set
// before OSStart) and keeps the text of the first failure, "" while none.
// The hook runs in the schedule thread with the processor held, so no task
// is inside a service's critical section then.
inline std::atomic<bool> g_check_switches{false};
inline std::atomic<long> g_switches_checked{0};
inline std::atomic<bool> g_switch_failed{false}; // g_switch_broken is written before it
inline char g_switch_broken[128];

inline void check_at_switch() {
    if (!g_check_switches.load() || g_switch_failed.load()) {
        return;
    }
    g_switches_checked.fetch_add(1);
    if (const char *broken = OS_KernelCheck()) {
        size_t i = 0;
        for (; broken[i] != '\0' && i + 1 < sizeof g_switch_broken; ++i) {
            g_switch_broken[i] = broken[i];
        }
        g_switch_broken[i] = '\0';
        g_switch_failed.store(true);
    }
}

// Whenever a task runs, OSTCBCur names it, and (when switches are checked)
// the kernel was consistent at every switch so far.
inline void check_cur(INT8U me) {
    CHECK(!g_switch_failed.load(), "kernel inconsistent at a switch: %s", g_switch_broken);
    OS_TCB *cur = OSTCBCur;
    CHECK(cur != nullptr && cur->OSTCBId == me, "task %u runs while OSTCBCur names task %u", me,
          cur != nullptr ? cur->OSTCBId : 999u);
}

// Run by the tick hook at every tick when set (before OSStart).
inline void (*g_tick_look)() = nullptr;

// Passes of the schedule thread that ran the switch hook.
inline std::atomic<int> g_hook_calls{0};

// The idle hook waits for interrupts instead of spinning (set before OSStart).
inline std::atomic<bool> g_idle_waits{false};
// Run by the idle hook at each pass when set (set before OSStart).
inline void (*g_idle_hook)() = nullptr;

struct Scenario {
    const char *name;
    int (*run)();
};

// Each table ends with {nullptr, nullptr}.
extern const Scenario kCoreScenarios[];
extern const Scenario kStressScenarios[];
extern const Scenario kHostScenarios[];
extern const Scenario kEndScenarios[];
extern const Scenario kMisuseScenarios[];
extern const Scenario kKeyScenarios[];
extern const Scenario kTickScenarios[];

// recv, read and recvfrom as a program built with _FORTIFY_SOURCE calls
// them (port_scenario_fortify.cpp): 0, or -errno.
int call_fortified_receives();

#endif
