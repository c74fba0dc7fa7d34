/*
 * bench_mem.cpp - what the checked kernel's search for a block put twice
 * costs OSMemPut.
 *
 * Built twice on the simulation port: bench_mem_sim with the kernel that
 * programs link, whose OSMemPut checks only that the block is one of the
 * partition's (constant time), and bench_mem_sim_checked with the checked
 * kernel the tests link, whose OSMemPut also walks the free chain to refuse
 * a block that is free already. One get + put pair on partitions of 2, 4,
 * 64 and 1024 blocks: the put finds 1, 3, 63 and 1023 blocks on the chain.
 * The figure is the fastest batch, in ns per pair.
 *
 * Reference: the same pair on the 2-block partition (one free block), in
 * the same program, batches alternating with the figure's. The ratio is
 * what the chain's length adds: flat for the plain kernel, growing with the
 * chain for the checked one.
 */
#include <vector>

#include "bench_util.h"
#include "orvalk.h"
#include "os_sim.h"

#if defined(ORVALK_BENCH_CHECKED)
#define BENCH_KERNEL "checked kernel"
#else
#define BENCH_KERNEL "kernel"
#endif

namespace {

constexpr int kBatches = 40;
constexpr int kPairs = 2000;
constexpr INT32U kBlk = 2u * sizeof(void *);
constexpr INT32U kSizes[] = {2u, 4u, 64u, 1024u};

alignas(16) INT8U g_area[4][1024u * kBlk];
OS_MEM *g_part[4];
INT8U g_first_err = OS_ERR_NONE;

void check(INT8U err) {
    if (err != OS_ERR_NONE && g_first_err == OS_ERR_NONE) {
        g_first_err = err;
    }
}

double batch_ns(OS_MEM *pmem) {
    INT8U e = OS_ERR_NONE;
    std::uint64_t t0 = bench::now_ns();
    for (int i = 0; i < kPairs; ++i) {
        void *blk = OSMemGet(pmem, &e);
        check(e);
        check(OSMemPut(pmem, blk));
    }
    return static_cast<double>(bench::now_ns() - t0) / kPairs;
}

} // namespace

extern "C" void OSTaskIdleHook(void) {}
extern "C" void OSInitHookEnd(void) {}
extern "C" void OSTaskStatHook(void) {}
extern "C" void OSTaskSwHook(void) {}
extern "C" void OSTimeTickHook(void) {}
extern "C" void OSTaskCreateHook(OS_TCB *ptcb) { (void)ptcb; }
extern "C" void OSTaskDelHook(OS_TCB *ptcb) { (void)ptcb; }

int main(int argc, char **argv) {
    OSInit();
    for (int i = 0; i < 4; ++i) {
        INT8U err = OS_ERR_NONE;
        g_part[i] = OSMemCreate(g_area[i], kSizes[i], kBlk, &err);
        check(err);
    }
    bench::Report rep(
        "OSMemPut and the search for a block put twice, simulation port, " BENCH_KERNEL);
    std::string medians;
    for (int i = 0; i < 4; ++i) {
        std::vector<double> per, ref;
        for (int b = 0; b < kBatches; ++b) {
            ref.push_back(batch_ns(g_part[0]));
            per.push_back(batch_ns(g_part[i]));
        }
        const double ns = bench::summarize(per).min;
        const double ref_ns = bench::summarize(ref).min;
        bench::Row row;
        row.section = "OSMemPut, simulation port, " BENCH_KERNEL;
        row.figure = bench::fmt("OSMemGet+OSMemPut, %u free blocks at the put", kSizes[i] - 1u);
        row.measured = bench::fmt("%.1f ns/pair", ns);
        row.reference = "the same, 1 free block";
        row.ref_value = bench::fmt("%.1f ns", ref_ns);
        row.ratio = bench::ratio_text(ns, ref_ns);
        row.target = "-";
        row.verdict = "-";
        rep.add(row);
        medians += bench::fmt("%s%.0f", i == 0 ? "" : "/", bench::summarize(per).median);
    }
    rep.note(bench::fmt(BENCH_KERNEL ": fastest of %d batches of %d pairs, reference batches "
                                     "alternating with the figure's; medians in row order %s ns",
                        kBatches, kPairs, medians.c_str()));
    if (g_first_err != OS_ERR_NONE) {
        rep.note(bench::fmt("a service returned error %u: the figures are not a success path",
                            static_cast<unsigned>(g_first_err)));
    }
    rep.print(argc, argv);
    return 0;
}
