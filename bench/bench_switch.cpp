/*
 * bench_switch.cpp - task switches on the Linux port.
 *
 * Two tasks ping-pong through a kernel object: the waiter (higher priority)
 * pends, the poster (lower priority) posts, so every post readies the waiter
 * and switches to it, and every pend of the waiter switches back. The same is
 * done through a semaphore, a mailbox and a queue. The poster times batches
 * of rounds and divides by the switches the kernel counted in OSCtxSwCtr;
 * the figure is the fastest batch (anything else on the processor only adds
 * time; the median is given in a note).
 *
 * Reference: a raw futex hand-off between two plain threads pinned to the
 * processor that the port's threads use (processor 0), measured first in the
 * same process (--no-reference leaves it out, for profiling).
 */
#include <cstdlib>
#include <cstring>

#include "bench_util.h"
#include "orvalk.h"
#include "os_cpu.h"
#include "reference.h"

namespace {

constexpr int kBatches = 40;
constexpr int kRounds = 500; // post + pend rounds per batch: two switches each
constexpr double kTargetRatio = 3.3;
constexpr unsigned kStk = 1024u;

enum class Via { Sem, Mbox, Q };

struct Scenario {
    Scenario(Via v, const char *f, INT8U w, INT8U p)
        : via(v), figure(f), waiter_prio(w), poster_prio(p) {}
    Via via;
    const char *figure;
    INT8U waiter_prio;
    INT8U poster_prio;
    OS_EVENT *ev = nullptr;
    std::vector<double> us_per_switch;
    double switches_per_round = 0.0;
};

Scenario g_scen[] = {
    {Via::Sem, "semaphore ping-pong", 5, 6},
    {Via::Mbox, "mailbox ping-pong", 7, 8},
    {Via::Q, "queue ping-pong", 9, 10},
};
constexpr int kScenarios = 3;

int g_argc;
char **g_argv;
double g_ref_ns;
OS_EVENT *g_done;
void *g_qtbl[4];
int g_msg = 1;

OS_STK g_ctl_stk[kStk];
OS_STK g_waiter_stk[kScenarios][kStk];
OS_STK g_poster_stk[kScenarios][kStk];

void Waiter(void *p) {
    Scenario *s = static_cast<Scenario *>(p);
    INT8U err;
    for (;;) {
        switch (s->via) {
        case Via::Sem:
            OSSemPend(s->ev, 0, &err);
            break;
        case Via::Mbox:
            bench::keep(OSMboxPend(s->ev, 0, &err));
            break;
        case Via::Q:
            bench::keep(OSQPend(s->ev, 0, &err));
            break;
        }
    }
}

void post(Scenario *s) {
    switch (s->via) {
    case Via::Sem:
        OSSemPost(s->ev);
        break;
    case Via::Mbox:
        OSMboxPost(s->ev, &g_msg);
        break;
    case Via::Q:
        OSQPost(s->ev, &g_msg);
        break;
    }
}

void Poster(void *p) {
    Scenario *s = static_cast<Scenario *>(p);
    INT32U total_sw = 0;
    for (int b = 0; b < kBatches; ++b) {
        INT32U c0 = OSCtxSwCtr;
        std::uint64_t t0 = bench::now_ns();
        for (int i = 0; i < kRounds; ++i) {
            post(s);
        }
        std::uint64_t t1 = bench::now_ns();
        INT32U sw = OSCtxSwCtr - c0;
        total_sw += sw;
        if (sw > 0u) {
            s->us_per_switch.push_back(static_cast<double>(t1 - t0) / 1000.0 / sw);
        }
    }
    s->switches_per_round = static_cast<double>(total_sw) / (kBatches * kRounds);
    OSSemPost(g_done);
    OSTaskSuspend(OS_PRIO_SELF);
}

void report_and_exit() {
    bench::Report rep("task switch on the Linux port");
    for (Scenario &s : g_scen) {
        bench::Summary sm = bench::summarize(s.us_per_switch);
        double ref_us = g_ref_ns / 1000.0;
        bench::Row r;
        r.section = "task switch (Linux port)";
        r.figure = s.figure;
        r.measured =
            bench::fmt("%.2f us/switch, %.0f/s", sm.min, sm.min > 0.0 ? 1e6 / sm.min : 0.0);
        r.reference = "futex hand-off, 2 threads, cpu 0";
        r.ref_value = g_ref_ns > 0.0 ? bench::fmt("%.2f us", ref_us) : "not measured";
        r.ratio = bench::ratio_text(sm.min, ref_us);
        r.target = "<= 3.3x ref";
        r.verdict =
            g_ref_ns > 0.0 ? bench::verdict(sm.n > 0u && sm.min <= kTargetRatio * ref_us) : "-";
        rep.add(r);
        if (s.switches_per_round < 1.99 || s.switches_per_round > 2.01) {
            rep.note(
                bench::fmt("%s: %.3f switches per round, not 2", s.figure, s.switches_per_round));
        }
    }
    rep.note(bench::fmt("task switch: fastest of %d batches of %d rounds (2 switches each); "
                        "medians: semaphore %.2f, mailbox %.2f, queue %.2f us",
                        kBatches, kRounds, bench::summarize(g_scen[0].us_per_switch).median,
                        bench::summarize(g_scen[1].us_per_switch).median,
                        bench::summarize(g_scen[2].us_per_switch).median));
    rep.print(g_argc, g_argv);
    std::exit(0);
}

// Lowest of the benchmark's tasks: creates each pair in turn. The waiter,
// created first and above the controller, runs at once and pends; the
// poster then runs all its batches before the controller runs again.
void Control(void *) {
    INT8U err;
    for (int i = 0; i < kScenarios; ++i) {
        Scenario &s = g_scen[i];
        switch (s.via) {
        case Via::Sem:
            s.ev = OSSemCreate(0);
            break;
        case Via::Mbox:
            s.ev = OSMboxCreate(nullptr);
            break;
        case Via::Q:
            s.ev = OSQCreate(g_qtbl, 4);
            break;
        }
        OSTaskCreate(Waiter, &s, &g_waiter_stk[i][kStk - 1u], s.waiter_prio);
        OSTaskCreate(Poster, &s, &g_poster_stk[i][kStk - 1u], s.poster_prio);
        OSSemPend(g_done, 0, &err);
    }
    report_and_exit();
}

} // namespace

int main(int argc, char **argv) {
    g_argc = argc;
    g_argv = argv;
    // --no-reference leaves the reference out, so that a profiler run (perf
    // stat, perf record) sees only the kernel's switches.
    bool with_ref = true;
    for (int i = 1; i < argc; ++i) {
        with_ref = with_ref && std::strcmp(argv[i], "--no-reference") != 0;
    }
    g_ref_ns = with_ref ? bench::ref_futex_handoff_ns(0) : 0.0;
    OSInit();
    g_done = OSSemCreate(0);
    OSTaskCreate(Control, nullptr, &g_ctl_stk[kStk - 1u], 20);
    OSStart();
    return 0;
}
