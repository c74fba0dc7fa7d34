/*
 * bench_service.cpp - the cost of kernel services that cause no switch.
 *
 * Built twice: bench_service on the Linux port and bench_service_sim on the
 * simulation port (ORVALK_BENCH_SIM). One task, alone above the idle and
 * statistics tasks, times batches of pairs that leave the kernel as they
 * found it: post + accept on a semaphore, a queue and a mailbox, an
 * uncontended mutex pend + post, a flag post + consuming accept, a partition
 * get + put, and one critical section (disable + enable of the interrupt
 * flag). The figure is the fastest batch, in ns per pair (anything else on
 * the processor only adds time; the median is kept for the note).
 *
 * Reference: a raw sigprocmask block + unblock pair of the signals that the
 * port's critical section blocks, timed in the same thread in batches that
 * alternate with the figure's, so that a drift of the host's speed during
 * the run moves both alike. Each row has its own reference.
 */
#include <cstdlib>

#include "bench_util.h"
#include "orvalk.h"
#include "reference.h"

#if defined(ORVALK_BENCH_SIM)
#include "os_sim.h"
#define BENCH_PORT_NAME "simulation port"
#else
#include "os_cpu.h"
#define BENCH_PORT_NAME "Linux port"
#endif

namespace {

constexpr int kBatches = 60;
constexpr int kPairs = 2000;
constexpr double kServiceTarget = 2.2;
constexpr double kCriticalTarget = 1.1;
constexpr unsigned kStk = 1024u;

int g_argc;
char **g_argv;
OS_STK g_stk[kStk];

OS_EVENT *g_sem;
OS_EVENT *g_q;
OS_EVENT *g_mbox;
OS_EVENT *g_mutex;
OS_FLAG_GRP *g_flags;
OS_MEM *g_mem;
void *g_qtbl[8];
alignas(8) INT8U g_part[4][32];
int g_msg = 1;

struct Result {
    const char *figure;
    bool critical;
    double ns;
    double ref_ns;
    double median_ns;
};
Result g_res[8];
int g_nres = 0;
INT8U g_first_err = OS_ERR_NONE;

void check(INT8U err) {
    if (err != OS_ERR_NONE && g_first_err == OS_ERR_NONE) {
        g_first_err = err;
    }
}

template <typename F> void measure(const char *figure, bool critical, F pair) {
    std::vector<double> per;
    std::vector<double> ref;
    per.reserve(kBatches);
    ref.reserve(kBatches);
    for (int b = 0; b < kBatches; ++b) {
        ref.push_back(bench::ref_sigprocmask_batch_ns(kPairs));
        std::uint64_t t0 = bench::now_ns();
        for (int i = 0; i < kPairs; ++i) {
            pair();
        }
        std::uint64_t t1 = bench::now_ns();
        per.push_back(static_cast<double>(t1 - t0) / kPairs);
    }
    g_res[g_nres++] = {figure, critical, bench::summarize(per).min, bench::summarize(ref).min,
                       bench::summarize(per).median};
}

void run_all() {
    measure("critical section enter+leave", true, [] {
        OSDisableInterruptFlag();
        OSEnableInterruptFlag();
    });
    measure("OSSemPost+OSSemAccept", false, [] {
        check(OSSemPost(g_sem));
        bench::keep(OSSemAccept(g_sem));
    });
    measure("OSQPost+OSQAccept", false, [] {
        INT8U e;
        check(OSQPost(g_q, &g_msg));
        bench::keep(OSQAccept(g_q, &e));
        check(e);
    });
    measure("OSMboxPost+OSMboxAccept", false, [] {
        check(OSMboxPost(g_mbox, &g_msg));
        bench::keep(OSMboxAccept(g_mbox));
    });
    measure("OSMutexPend+OSMutexPost", false, [] {
        INT8U e;
        OSMutexPend(g_mutex, 0, &e);
        check(e);
        check(OSMutexPost(g_mutex));
    });
    measure("OSFlagPost+OSFlagAccept", false, [] {
        INT8U e;
        bench::keep(OSFlagPost(g_flags, 0x01u, OS_FLAG_SET, &e));
        check(e);
        bench::keep(OSFlagAccept(g_flags, 0x01u, OS_FLAG_WAIT_SET_ANY + OS_FLAG_CONSUME, &e));
        check(e);
    });
    measure("OSMemGet+OSMemPut", false, [] {
        INT8U e;
        void *blk = OSMemGet(g_mem, &e);
        check(e);
        check(OSMemPut(g_mem, blk));
    });
}

void report() {
    bench::Report rep(bench::fmt("kernel services without a switch, %s", BENCH_PORT_NAME));
    for (int i = 0; i < g_nres; ++i) {
        const Result &r = g_res[i];
        double limit = r.critical ? kCriticalTarget : kServiceTarget;
        bench::Row row;
        row.section = bench::fmt("service cost (%s)", BENCH_PORT_NAME);
        row.figure = r.figure;
        row.measured = bench::fmt("%.0f ns/pair", r.ns);
        row.reference = "raw sigprocmask block+unblock";
        row.ref_value = bench::fmt("%.0f ns", r.ref_ns);
        row.ratio = bench::ratio_text(r.ns, r.ref_ns);
        row.target = bench::fmt("<= %.1fx ref", limit);
        row.verdict = bench::verdict(r.ns <= limit * r.ref_ns);
        rep.add(row);
    }
    std::string medians;
    for (int i = 0; i < g_nres; ++i) {
        medians += bench::fmt("%s%.0f", i == 0 ? "" : "/", g_res[i].median_ns);
    }
    rep.note(bench::fmt("%s services: fastest of %d batches of %d pairs, one task, no waiter, "
                        "reference batches alternating with the figure's; medians in row order "
                        "%s ns",
                        BENCH_PORT_NAME, kBatches, kPairs, medians.c_str()));
    if (g_first_err != OS_ERR_NONE) {
        rep.note(bench::fmt("%s: a service returned error %u: its figure is not a success path",
                            BENCH_PORT_NAME, static_cast<unsigned>(g_first_err)));
    }
    rep.print(g_argc, g_argv);
}

void Bench(void *) {
    run_all();
#if defined(ORVALK_BENCH_SIM)
    OSTaskSuspend(OS_PRIO_SELF); // OSStart returns to main, which reports
#else
    report();
    std::exit(0);
#endif
}

} // namespace

#if defined(ORVALK_BENCH_SIM)
extern "C" void OSTaskIdleHook(void) {}
extern "C" void OSInitHookEnd(void) {}
extern "C" void OSTaskStatHook(void) {}
extern "C" void OSTaskSwHook(void) {}
extern "C" void OSTimeTickHook(void) {}
extern "C" void OSTaskCreateHook(OS_TCB *ptcb) { (void)ptcb; }
extern "C" void OSTaskDelHook(OS_TCB *ptcb) { (void)ptcb; }
#endif

int main(int argc, char **argv) {
    g_argc = argc;
    g_argv = argv;
    INT8U err;
    OSInit();
    g_sem = OSSemCreate(0);
    g_q = OSQCreate(g_qtbl, 8);
    g_mbox = OSMboxCreate(nullptr);
    g_mutex = OSMutexCreate(5, &err);
    check(err);
    g_flags = OSFlagCreate(0u, &err);
    check(err);
    g_mem = OSMemCreate(g_part, 4, sizeof g_part[0], &err);
    check(err);
    OSTaskCreate(Bench, nullptr, &g_stk[kStk - 1u], 10);
    OSStart();
#if defined(ORVALK_BENCH_SIM)
    report();
#endif
    return 0;
}
