/*
 * bench_explore.cpp - the explorer's speed and the simulation port's own.
 *
 * Schedules per second on one processor for two scenarios, the template's
 * button (examples/template/src/button.c, its fixed version) and ten tasks
 * in a chain of semaphores with an interrupt and the tick as sources, each
 * against plain runs of the same scenario (the scenario function called in
 * a loop, no explorer): the explorer's cost per schedule over a plain run's.
 * The explorer makes random runs here (every one a schedule with 1 to 2
 * interrupts; the scenarios pass, so none stops early). Each figure is the
 * fastest of several batches, the plain runs timed in batches between the
 * explorer's.
 *
 * The speed-up with every processor: the same random runs of the ten-task
 * scenario with one worker per processor against one worker.
 *
 * The simulation port's own speed: virtual seconds per real second for a
 * 3-task ping-pong with a periodic task (each tick wakes the periodic task,
 * which pings the second, which pongs the third: three tasks run each tick).
 */
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "bench_util.h"
#include "orvalk.h"
extern "C" {
#include "button.h" // the template's header, plain C without linkage guards
}
#include "os_explore.h"
#include "os_sim.h"

namespace {

constexpr double kCostTarget = 1.5;
constexpr double kSpeedupTarget = 0.8;
constexpr double kSimSpeedTarget = 10000.0;
constexpr int kBatches = 5;

// ---- The template's scenario --------------------------------------------------

int button_scenario(void *) {
    OSInit();
    AppButtonCreate();
    OSStart();
    OSSimTicks(2u);
    return AppButtonHandled() == AppButtonPresses() ? 0 : 1;
}

const OS_EXPLORE_SOURCE kButton[] = {{"button", 2u, AppButtonIsr, nullptr, 2u}};
const OS_EXPLORE_SCENARIO kButtonScenario = {"button", button_scenario, nullptr, 0u, kButton, 1u};

// ---- Ten tasks ----------------------------------------------------------------

constexpr int kChain = 10;
OS_STK g_chain_stk[kChain][512];
OS_EVENT *g_link[kChain];
INT32U g_passes;

void chain_task(void *arg) {
    const auto i = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    INT8U err;
    for (;;) {
        OSSemPend(g_link[i], 0u, &err);
        ++g_passes;
        if (i + 1 < kChain) {
            OSSemPost(g_link[i + 1]);
        } else {
            OSTimeDly(1u);
        }
    }
}

void chain_isr(void *) { OSSemPost(g_link[0]); }

int chain_scenario(void *) {
    OSInit();
    g_passes = 0u;
    for (int i = 0; i < kChain; ++i) {
        g_link[i] = OSSemCreate(0u);
    }
    for (int i = 0; i < kChain; ++i) {
        OSTaskCreate(chain_task, reinterpret_cast<void *>(static_cast<std::intptr_t>(i)),
                     &g_chain_stk[i][511], static_cast<INT8U>(10 + i));
    }
    OSStart();
    OSSimInterrupt(chain_isr, nullptr);
    OSSimTicks(3u);
    OSSimInterrupt(chain_isr, nullptr);
    OSSimTicks(2u);
    return g_passes >= 2u * kChain ? 0 : 1;
}

const OS_EXPLORE_SOURCE kChainSrc[] = {{"kick", 2u, chain_isr, nullptr, 2u}};
const OS_EXPLORE_SCENARIO kChainScenario = {"chain10", chain_scenario, nullptr, 2u, kChainSrc, 1u};

// ---- Measuring ----------------------------------------------------------------

// Nanoseconds per plain run: fastest batch of `runs` calls.
double plain_ns(const OS_EXPLORE_SCENARIO &sc, int runs) {
    const std::uint64_t t0 = bench::now_ns();
    for (int i = 0; i < runs; ++i) {
        bench::keep(sc.run(sc.arg));
    }
    return static_cast<double>(bench::now_ns() - t0) / runs;
}

// Nanoseconds per explored schedule: `runs` random runs in `jobs` workers.
double explored_ns(const OS_EXPLORE_SCENARIO &sc, int runs, unsigned jobs, INT32U seed) {
    OS_EXPLORE_OPTIONS o;
    OSExploreDefaults(&o);
    o.replay = nullptr;
    o.record = nullptr;
    o.shard = o.shards = 0u;
    o.strategy = OS_EXPLORE_RANDOM;
    o.bound = 2u;
    o.seed = seed;
    o.runs = static_cast<INT32U>(runs);
    o.millis = 0u;
    o.jobs = jobs;
    o.quiet = 1u;
    OS_EXPLORE_RESULT res;
    const std::uint64_t t0 = bench::now_ns();
    const INT8U status = OSExplore(&sc, &o, &res);
    const double ns = static_cast<double>(bench::now_ns() - t0) / (res.runs != 0u ? res.runs : 1u);
    if (status != OS_EXPLORE_PASS) {
        std::fprintf(stderr, "bench_explore: %s failed: %s (%s)\n", sc.name, res.text, res.token);
    }
    return ns;
}

struct Cost {
    double plain = 0.0;
    double explored = 0.0;
};

Cost cost(const OS_EXPLORE_SCENARIO &sc, int runs) {
    std::vector<double> p, e;
    for (int b = 0; b < kBatches; ++b) {
        p.push_back(plain_ns(sc, runs));
        e.push_back(explored_ns(sc, runs, 1u, static_cast<INT32U>(b + 1)));
    }
    return {bench::summarize(p).min, bench::summarize(e).min};
}

void cost_row(bench::Report &rep, const char *figure, const Cost &c) {
    bench::Row r;
    r.section = "explorer (simulation port)";
    r.figure = figure;
    r.measured = bench::fmt("%.0f schedules/s (%.2f us each)", 1e9 / c.explored, c.explored / 1e3);
    r.reference = "plain runs of the same scenario";
    r.ref_value = bench::fmt("%.0f runs/s (%.2f us)", 1e9 / c.plain, c.plain / 1e3);
    r.ratio = bench::ratio_text(c.explored, c.plain);
    r.target = "<= 1.5x ref";
    r.verdict = bench::verdict(c.explored <= kCostTarget * c.plain);
    rep.add(r);
}

// ---- The simulation port's own speed ------------------------------------------

OS_STK g_pp_stk[3][512];
OS_EVENT *g_ping, *g_pong;

void periodic(void *) {
    for (;;) {
        OSTimeDly(1u);
        OSSemPost(g_ping);
    }
}

void pinger(void *) {
    INT8U err;
    for (;;) {
        OSSemPend(g_ping, 0u, &err);
        OSSemPost(g_pong);
    }
}

void ponger(void *) {
    INT8U err;
    for (;;) {
        OSSemPend(g_pong, 0u, &err);
    }
}

// Virtual seconds per real second over `ticks` ticks.
double sim_speed(INT32U ticks) {
    OSInit();
    g_ping = OSSemCreate(0u);
    g_pong = OSSemCreate(0u);
    OSTaskCreate(periodic, nullptr, &g_pp_stk[0][511], 10u);
    OSTaskCreate(pinger, nullptr, &g_pp_stk[1][511], 11u);
    OSTaskCreate(ponger, nullptr, &g_pp_stk[2][511], 12u);
    OSStart();
    const std::uint64_t t0 = bench::now_ns();
    OSSimTicks(ticks);
    const double real_s = static_cast<double>(bench::now_ns() - t0) / 1e9;
    return (static_cast<double>(ticks) / OS_TICKS_PER_SEC) / real_s;
}

} // namespace

int main(int argc, char **argv) {
    bench::Report rep("the explorer and the simulation port");
    const Cost button = cost(kButtonScenario, 20000);
    cost_row(rep, "template's button scenario, 1 worker", button);
    const Cost chain = cost(kChainScenario, 5000);
    cost_row(rep, "10-task scenario, 1 worker", chain);

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    const unsigned cpus = static_cast<unsigned>(CPU_COUNT(&allowed)); // as the explorer counts them
    constexpr int kParRuns = 600000;
    std::vector<double> one, all;
    for (int b = 0; b < 3; ++b) {
        one.push_back(explored_ns(kChainScenario, kParRuns / 10, 1u, 7u));
        all.push_back(explored_ns(kChainScenario, kParRuns, cpus, 7u));
    }
    const double t1 = bench::summarize(one).min;
    const double tn = bench::summarize(all).min;
    bench::Row r;
    r.section = "explorer (simulation port)";
    r.figure = bench::fmt("10-task scenario, %u workers", cpus);
    r.measured = bench::fmt("%.0f schedules/s, %.1fx speed-up", 1e9 / tn, t1 / tn);
    r.reference = "the same runs in 1 worker";
    r.ref_value = bench::fmt("%.0f schedules/s", 1e9 / t1);
    r.ratio = bench::fmt("%.2fx of %u", t1 / tn, cpus);
    r.target = bench::fmt(">= %.1fx (0.8 x %u)", kSpeedupTarget * cpus, cpus);
    r.verdict = bench::verdict(t1 / tn >= kSpeedupTarget * cpus);
    rep.add(r);

    std::vector<double> speeds;
    for (int b = 0; b < 3; ++b) {
        speeds.push_back(sim_speed(25000u));
    }
    const double speed = bench::summarize(speeds).max;
    bench::Row s;
    s.section = "simulation port";
    s.figure = "3-task ping-pong with a periodic task";
    s.measured = bench::fmt("%.0f virtual s per real s", speed);
    s.reference = "real time";
    s.ref_value = "1 s/s";
    s.ratio = bench::fmt("%.0fx", speed);
    s.target = ">= 10000x";
    s.verdict = bench::verdict(speed >= kSimSpeedTarget);
    rep.add(s);
    rep.note(bench::fmt("explorer: fastest of %d batches (button: 20000 runs, 10 tasks: 5000); "
                        "speed-up: fastest of 3; simulation port: best of 3 runs of 25000 ticks "
                        "(4 switches a tick)",
                        kBatches));
    rep.print(argc, argv);
    return 0;
}
