/*
 * bench_tick.cpp - accuracy of the clock tick on the Linux port.
 *
 *   bench_tick [--seconds N] [--rows] [--dump]   (N from 5 to 120, default 20)
 *
 * --dump writes every period, in microseconds, to standard error.
 *
 * A task above the demonstration's load (demo_load.h) loops on OSTimeDly(1)
 * for N seconds and notes the monotonic clock each time it wakes. From the
 * wake-ups: the mean period, its standard deviation, the 99th percentile and
 * the maximum of the deviation of a period from 20 ms. Ticks lost: the ticks
 * that the monotonic clock says should have come over the run, less those
 * that OSTime counted.
 *
 * Reference, over the same seconds and at the same time: a raw 20 ms timer
 * (a CLOCK_MONOTONIC timerfd) read by a plain thread of the same process.
 */
#include <cstdlib>
#include <cstring>

#include "bench_util.h"
#include "demo_load.h"
#include "orvalk.h"
#include "os_cpu.h"
#include "reference.h"

namespace {

constexpr std::uint64_t kPeriodNs = 1000000000ull / OS_TICKS_PER_SEC;
constexpr unsigned kMaxSeconds = 120u;
constexpr unsigned kStk = 1024u;
constexpr double kMeanTargetPct = 0.1;
constexpr double kP99TargetUs = 500.0;

int g_argc;
char **g_argv;
unsigned g_seconds = 20u;
bool g_dump = false; // --dump: every period (us) on standard error
bench::PeriodicRef g_ref;
OS_STK g_stk[kStk];
std::uint64_t g_wakes[kMaxSeconds * OS_TICKS_PER_SEC + 8u];

struct Timing {
    bench::Summary period_ms;
    bench::Summary dev_us;
};

Timing analyse(const std::uint64_t *w, std::size_t n) {
    std::vector<double> period, dev;
    for (std::size_t i = 1; i < n; ++i) {
        double p = static_cast<double>(w[i] - w[i - 1u]);
        period.push_back(p / 1e6);
        dev.push_back(std::fabs(p - static_cast<double>(kPeriodNs)) / 1e3);
    }
    return {bench::summarize(period), bench::summarize(dev)};
}

void report(std::size_t n, std::uint64_t lost_expected, INT32U counted, std::uint64_t span_ns) {
    std::vector<std::uint64_t> rw;
    std::uint64_t ref_missed = 0;
    g_ref.take(rw, ref_missed);
    Timing k = analyse(g_wakes, n);
    if (g_dump) {
        for (std::size_t i = 1; i < n; ++i) {
            std::fprintf(stderr, "%.1f\n", static_cast<double>(g_wakes[i] - g_wakes[i - 1u]) / 1e3);
        }
    }
    Timing r = analyse(rw.data(), rw.size());
    const double nominal_ms = static_cast<double>(kPeriodNs) / 1e6;
    auto pct = [&](double mean) { return (mean - nominal_ms) / nominal_ms * 100.0; };

    bench::Report rep("clock tick on the Linux port");
    const std::string sec = bench::fmt("tick accuracy (Linux port, %u s, demonstration load)",
                                       g_seconds);
    const std::string refname = "raw 20 ms timerfd thread, same time";
    bench::Row row;
    row.section = sec;
    row.reference = refname;

    row.figure = "mean period";
    row.measured = bench::fmt("%.4f ms (%+.3f %%)", k.period_ms.mean, pct(k.period_ms.mean));
    row.ref_value = bench::fmt("%.4f ms (%+.3f %%)", r.period_ms.mean, pct(r.period_ms.mean));
    row.ratio = bench::ratio_text(k.period_ms.mean, r.period_ms.mean);
    row.target = "within 0.1 % of 20 ms";
    row.verdict = bench::verdict(std::fabs(pct(k.period_ms.mean)) <= kMeanTargetPct);
    rep.add(row);

    row.figure = "standard deviation of the period";
    row.measured = bench::fmt("%.0f us", k.period_ms.sd * 1e3);
    row.ref_value = bench::fmt("%.0f us", r.period_ms.sd * 1e3);
    row.ratio = bench::ratio_text(k.period_ms.sd, r.period_ms.sd);
    row.target = "-";
    row.verdict = "-";
    rep.add(row);

    row.figure = "deviation from 20 ms, 99th percentile";
    row.measured = bench::fmt("%.0f us", k.dev_us.p99);
    row.ref_value = bench::fmt("%.0f us", r.dev_us.p99);
    row.ratio = bench::ratio_text(k.dev_us.p99, r.dev_us.p99);
    row.target = "<= 500 us";
    row.verdict = bench::verdict(k.dev_us.n > 0u && k.dev_us.p99 <= kP99TargetUs);
    rep.add(row);

    row.figure = "deviation from 20 ms, maximum";
    row.measured = bench::fmt("%.0f us", k.dev_us.max);
    row.ref_value = bench::fmt("%.0f us", r.dev_us.max);
    row.ratio = bench::ratio_text(k.dev_us.max, r.dev_us.max);
    row.target = "-";
    row.verdict = "-";
    rep.add(row);

    long long lost = static_cast<long long>(lost_expected) - static_cast<long long>(counted);
    row.figure = "ticks lost (OSTime vs monotonic clock)";
    row.measured = bench::fmt("%lld of %llu", lost, static_cast<unsigned long long>(lost_expected));
    row.ref_value = bench::fmt("%llu of %zu", static_cast<unsigned long long>(ref_missed),
                               rw.size() + static_cast<std::size_t>(ref_missed));
    row.ratio = "-";
    row.target = "none over 60 s";
    row.verdict = g_seconds >= 60u ? bench::verdict(lost == 0)
                                   : (lost == 0 ? "held so far" : "NOT held");
    rep.add(row);

    rep.note(bench::fmt("tick: %zu periods over %.1f s; the tick task (priority 4) wakes from "
                        "OSTimeDly(1); a negative loss means more ticks than the clock allows",
                        n > 0u ? n - 1u : 0u, static_cast<double>(span_ns) / 1e9));
    if (g_seconds < 60u) {
        rep.note("tick: the target counts lost ticks over 60 s: bench/run.sh --long runs that");
    }
    rep.print(g_argc, g_argv);
}

void TickTask(void *) {
    OSTimeDly(1); // start on a tick edge
    const std::uint64_t t_start = bench::now_ns();
    const INT32U os_start = OSTimeGet();
    const std::uint64_t t_end = t_start + static_cast<std::uint64_t>(g_seconds) * 1000000000ull;
    std::size_t n = 0;
    g_wakes[n++] = t_start;
    std::uint64_t t = t_start;
    while (t < t_end && n < sizeof g_wakes / sizeof g_wakes[0]) {
        OSTimeDly(1);
        t = bench::now_ns();
        g_wakes[n++] = t;
    }
    const INT32U counted = OSTimeGet() - os_start;
    const std::uint64_t span = t - t_start;
    // Ticks the clock allows between the first and the last wake-up: both sit
    // a wake-up latency after their tick, so the latencies cancel out.
    const std::uint64_t expected = (span + kPeriodNs / 2u) / kPeriodNs;
    while (!g_ref.finished()) {
        OSTimeDly(OS_TICKS_PER_SEC / 10u);
    }
    report(n, expected, counted, span);
    std::exit(0);
}

} // namespace

int main(int argc, char **argv) {
    g_argc = argc;
    g_argv = argv;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            g_seconds = static_cast<unsigned>(std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--dump") == 0) {
            g_dump = true;
        }
    }
    if (g_seconds < 5u || g_seconds > kMaxSeconds) {
        std::fprintf(stderr, "bench_tick: --seconds must be from 5 to %u\n", kMaxSeconds);
        return 2;
    }
    OSInit();
    bench::create_demo_load();
    OSTaskCreate(TickTask, nullptr, &g_stk[kStk - 1u], 4);
    // The reference runs for the same number of periods, plus a few for the
    // tick task's first edge.
    g_ref.start(kPeriodNs, g_seconds * OS_TICKS_PER_SEC + 2u);
    OSStart();
    return 0;
}
