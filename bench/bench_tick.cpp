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
 *
 * A note splits the path of a tick: the port's SIGALRM handler is wrapped
 * by one that notes the time first, and OSTimeTickHook notes the time in the
 * interrupt thread.
 */
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "bench_util.h"
#include "demo_load.h"
#include "orvalk.h"
#include "os_cpu.h"
#include "port_hooks.h"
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

// When each tick reached the kernel: OSTimeTickHook runs inside OSTimeTick
// in the interrupt thread. Splits a period's deviation into the part before
// the tick's handler (timer, main thread, interrupt thread) and the part
// after it (the switch to the woken task).
constexpr std::size_t kTickSlots = kMaxSeconds * OS_TICKS_PER_SEC + 64u;
std::uint64_t g_tick_at[kTickSlots];
std::atomic<std::size_t> g_ticks{0};
std::atomic<int> g_recording{0};

// When each SIGALRM reached the main thread: a wrapper around the port's
// SIGALRM handler (the handler table is shared by every thread of the port)
// notes the time and calls the port's handler.
std::uint64_t g_alarm_at[kTickSlots];
std::atomic<std::size_t> g_alarms{0};
void (*g_port_alarm)(int) = nullptr;

void alarm_wrapper(int sig) {
    if (g_recording.load(std::memory_order_relaxed) != 0) {
        std::size_t i = g_alarms.load(std::memory_order_relaxed);
        if (i < kTickSlots) {
            g_alarm_at[i] = bench::now_ns();
            g_alarms.store(i + 1u, std::memory_order_release);
        }
    }
    g_port_alarm(sig);
}

// Wraps the port's SIGALRM handler; false if it is not a plain handler.
bool wrap_alarm() {
    struct sigaction sa;
    if (sigaction(SIGALRM, nullptr, &sa) != 0 || (sa.sa_flags & SA_SIGINFO) != 0 ||
        sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) {
        return false;
    }
    g_port_alarm = sa.sa_handler;
    sa.sa_handler = alarm_wrapper;
    return sigaction(SIGALRM, &sa, nullptr) == 0;
}

void unwrap_alarm() {
    struct sigaction sa;
    if (g_port_alarm != nullptr && sigaction(SIGALRM, nullptr, &sa) == 0) {
        sa.sa_handler = g_port_alarm;
        sigaction(SIGALRM, &sa, nullptr);
    }
}

// For each event in `later`, the time since the latest event of `earlier`
// at or before it (us).
std::vector<double> gaps(const std::uint64_t *earlier, std::size_t ne, const std::uint64_t *later,
                         std::size_t nl) {
    std::vector<double> out;
    std::size_t j = 0;
    for (std::size_t i = 0; i < nl; ++i) {
        while (j + 1u < ne && earlier[j + 1u] <= later[i]) {
            ++j;
        }
        if (j < ne && earlier[j] <= later[i]) {
            out.push_back(static_cast<double>(later[i] - earlier[j]) / 1e3);
        }
    }
    return out;
}

// How late each of `n` periodic events came against the earliest of them:
// the timer's expiries are exact multiples of the period from its start, so
// the event that came soonest after its expiry fixes the phase (us).
bench::Summary lateness(const std::uint64_t *t, std::size_t n) {
    std::vector<double> late;
    if (n == 0u) {
        return bench::summarize(late);
    }
    const double p = static_cast<double>(kPeriodNs);
    double base = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double d = static_cast<double>(t[i] - t[0]);
        double off = d - std::round(d / p) * p;
        base = i == 0u ? off : std::min(base, off);
    }
    for (std::size_t i = 0; i < n; ++i) {
        double d = static_cast<double>(t[i] - t[0]);
        late.push_back((d - std::round(d / p) * p - base) / 1e3);
    }
    return bench::summarize(late);
}

void on_tick() {
    if (g_recording.load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::size_t i = g_ticks.load(std::memory_order_relaxed);
    if (i < kTickSlots) {
        g_tick_at[i] = bench::now_ns();
        g_ticks.store(i + 1u, std::memory_order_release);
    }
}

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
    // The path of a tick in three parts: the timer's SIGALRM reaching the
    // main thread, from there to the tick's handler in the interrupt thread,
    // and from the handler to the woken task.
    const std::size_t nt = g_ticks.load(std::memory_order_acquire);
    const std::size_t na = g_alarms.load(std::memory_order_acquire);
    bench::Summary alarm_late = lateness(g_alarm_at, na);
    bench::Summary to_handler = bench::summarize(gaps(g_alarm_at, na, g_tick_at, nt));
    bench::Summary to_task =
        bench::summarize(gaps(g_tick_at, nt, g_wakes + 1, n > 0u ? n - 1u : 0u));
    if (g_dump) {
        for (std::size_t i = 1; i < n; ++i) {
            std::fprintf(stderr, "%.1f\n", static_cast<double>(g_wakes[i] - g_wakes[i - 1u]) / 1e3);
        }
    }
    Timing r = analyse(rw.data(), rw.size());
    const double nominal_ms = static_cast<double>(kPeriodNs) / 1e6;
    auto pct = [&](double mean) { return (mean - nominal_ms) / nominal_ms * 100.0; };

    bench::Report rep("clock tick on the Linux port");
    const std::string sec =
        bench::fmt("tick accuracy (Linux port, %u s, demonstration load)", g_seconds);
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
    row.verdict =
        g_seconds >= 60u ? bench::verdict(lost == 0) : (lost == 0 ? "held so far" : "NOT held");
    rep.add(row);

    rep.note(bench::fmt("tick: %zu periods over %.1f s; the tick task (priority 4) wakes from "
                        "OSTimeDly(1); a negative loss means more ticks than the clock allows",
                        n > 0u ? n - 1u : 0u, static_cast<double>(span_ns) / 1e9));
    if (na > 0u) {
        rep.note(bench::fmt("tick: where the time goes (%zu timer signals, %zu ticks): the timer's "
                            "SIGALRM reaches the main thread late by median %.0f us, p99 %.0f us, "
                            "max %.0f us (against its earliest); from there to the tick handler "
                            "(OSTimeTickHook in the interrupt thread) median %.0f us, p99 %.0f us, "
                            "max %.0f us; from the handler to the woken task median %.0f us, p99 "
                            "%.0f us, max %.0f us",
                            na, nt, alarm_late.median, alarm_late.p99, alarm_late.max,
                            to_handler.median, to_handler.p99, to_handler.max, to_task.median,
                            to_task.p99, to_task.max));
    } else {
        rep.note("tick: the port's SIGALRM handler could not be wrapped: no split of the path");
    }
    if (g_seconds < 60u) {
        rep.note("tick: the target counts lost ticks over 60 s: bench/run.sh --long runs that");
    }
    rep.print(g_argc, g_argv);
}

void TickTask(void *) {
    wrap_alarm();
    OSTimeDly(1); // start on a tick edge
    g_recording.store(1);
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
    g_recording.store(0);
    unwrap_alarm();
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
    bench::tick_hook = on_tick;
    OSInit();
    bench::create_demo_load();
    OSTaskCreate(TickTask, nullptr, &g_stk[kStk - 1u], 4);
    // The reference runs for the same number of periods, plus a few for the
    // tick task's first edge.
    g_ref.start(kPeriodNs, g_seconds * OS_TICKS_PER_SEC + 2u);
    OSStart();
    return 0;
}
