/*
 * bench_irq.cpp - interrupt latency on the Linux port.
 *
 *   bench_irq [--samples N] [--busy-idle | --idle-wait] [--rows]
 *             (N from 100 to 20000, default 2000)
 *
 * Interrupt line 1 is raised from outside the kernel: a plain thread of the
 * process, on another processor where there is one, sends SIGUSR2 to the
 * port's interrupt thread (hInterruptThread), 1 to 2 ms apart at irregular
 * intervals, with the demonstration's load (demo_load.h) running. The line's
 * handler, installed with PC_IntVectSet, notes the monotonic clock as its
 * first instruction and posts a semaphore on which a task of priority 3
 * waits; that task notes the clock as soon as its pend returns. Figures: the
 * time from the send to each, median and 99th percentile.
 *
 * Reference, measured first in the same process: SIGUSR2 from the same
 * sender to a plain thread waiting in sigsuspend on processor 0 (the
 * handler's first instruction), and from that handler through a futex wake
 * to a second plain thread on processor 0 (the woken thread).
 *
 * Line signals are not queued by the port: a line-1 signal that arrives while
 * a tick is being serviced can be replaced by the next tick's. The sender
 * waits at most 100 ms for each interrupt; those that never arrived are
 * counted and left out of the figures.
 *
 * --busy-idle keeps the idle task from sleeping in its hook, so that the
 * interrupt thread finds it running: the difference shows what waking a
 * sleeping task to take the processor from it costs. --idle-wait has the idle
 * hook call OSPortIdleWait instead of sleeping 10 ms, as an application that
 * waits for interrupts at rest does: the interrupt thread then finds the idle
 * task blocked until the very interrupt it services.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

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

constexpr unsigned kMaxSamples = 20000u;
constexpr unsigned kStk = 1024u;
constexpr double kHandlerTargetUs = 100.0;
constexpr double kTaskTargetUs = 200.0;
constexpr std::uint64_t kGiveUpNs = 100000000ull;

int g_argc;
char **g_argv;
unsigned g_samples = 2000u;
int g_sender_cpu = 0;
bench::SignalLatency g_ref;

OS_STK g_stk[kStk];
OS_EVENT *g_irq_sem;
std::atomic<unsigned> g_seq{0};  // sample being raised
std::atomic<unsigned> g_done{0}; // last sample the task saw
std::atomic<int> g_go{0};
std::uint64_t g_t_handler[kMaxSamples + 1u];
std::uint64_t g_t_task[kMaxSamples + 1u];
INT8U g_interrupted[kMaxSamples + 1u];      // OSPrioCur when the handler ran
INT32U g_time_at_handler[kMaxSamples + 1u]; // OSTime when the handler ran

std::atomic<unsigned> g_isr_runs{0};
std::atomic<unsigned> g_task_runs{0};

void Isr() {
    std::uint64_t t = bench::now_ns();
    g_isr_runs.fetch_add(1, std::memory_order_relaxed);
    unsigned s = g_seq.load(std::memory_order_relaxed);
    g_t_handler[s] = t;
    g_interrupted[s] = OSPrioCur;
    g_time_at_handler[s] = OSTime;
    OSSemPost(g_irq_sem);
}

void HiTask(void *) {
    INT8U err;
    g_go.store(1);
    for (;;) {
        OSSemPend(g_irq_sem, 0, &err);
        std::uint64_t t = bench::now_ns();
        g_task_runs.fetch_add(1, std::memory_order_relaxed);
        unsigned s = g_seq.load(std::memory_order_relaxed);
        g_t_task[s] = t;
        g_done.store(s, std::memory_order_release);
    }
}

void add_pair(bench::Report &rep, const char *what, const std::vector<double> &kernel,
              const std::vector<double> &ref, double target_us) {
    bench::Summary k = bench::summarize(kernel);
    bench::Summary r = bench::summarize(ref);
    bench::Row row;
    row.section = bench::fmt("interrupt latency (Linux port, line 1 raised from outside, "
                             "demonstration load, readied task at priority 3%s)",
                             bench::idle_hook_words());
    row.reference = std::string("signal to plain thread") +
                    (std::strstr(what, "task") != nullptr ? " + futex wake" : "");
    row.figure = bench::fmt("%s, median", what);
    row.measured = bench::fmt("%.1f us", k.median);
    row.ref_value = bench::fmt("%.1f us", r.median);
    row.ratio = bench::ratio_text(k.median, r.median);
    row.target = "-";
    row.verdict = "-";
    rep.add(row);
    row.figure = bench::fmt("%s, p99", what);
    row.measured = bench::fmt("%.1f us", k.p99);
    row.ref_value = bench::fmt("%.1f us", r.p99);
    row.ratio = bench::ratio_text(k.p99, r.p99);
    row.target = bench::fmt("<= %.0f us", target_us);
    row.verdict = bench::verdict(k.n > 0u && k.p99 <= target_us);
    rep.add(row);
}

void *Sender(void *) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    bench::pin_to_cpu(g_sender_cpu);
    while (g_go.load() == 0) {
        bench::sleep_ns(1000000);
    }
    bench::sleep_ns(200000000); // past the load's start-up
    std::vector<double> to_handler, to_task;
    std::vector<double> from_idle, from_other; // to the handler, by interrupted task
    std::vector<double> behind_tick, clear;    // a tick serviced in between, or not
    unsigned lost = 0;
    std::uint32_t rnd = 99991u;
    for (unsigned i = 1; i <= g_samples; ++i) {
        rnd = rnd * 1103515245u + 12345u;
        bench::sleep_ns(1000000u + (rnd >> 8) % 1000000u);
        g_seq.store(i, std::memory_order_relaxed);
        const INT32U os_time = OSTime;
        std::uint64_t t0 = bench::now_ns();
        syscall(SYS_tkill, hInterruptThread, SIGUSR2);
        bool seen = true;
        while (g_done.load(std::memory_order_acquire) != i) {
            if (bench::now_ns() - t0 > kGiveUpNs) {
                seen = false;
                break;
            }
            bench::sleep_ns(20000);
        }
        if (!seen) {
            ++lost;
            continue;
        }
        to_handler.push_back(static_cast<double>(g_t_handler[i] - t0) / 1e3);
        (g_interrupted[i] == OS_TASK_IDLE_PRIO ? from_idle : from_other)
            .push_back(to_handler.back());
        (g_time_at_handler[i] != os_time ? behind_tick : clear).push_back(to_handler.back());
        to_task.push_back(static_cast<double>(g_t_task[i] - t0) / 1e3);
    }

    bench::Report rep("interrupt latency on the Linux port");
    add_pair(rep, "to the handler's first instruction", to_handler, g_ref.to_handler_us,
             kHandlerTargetUs);
    add_pair(rep, "to the readied task", to_task, g_ref.to_woken_us, kTaskTargetUs);
    rep.note(bench::fmt("interrupts: %u raised, %zu measured, %u not serviced within 100 ms; "
                        "the handler ran %u times, the task woke %u times; sender on processor "
                        "%d, reference %zu samples",
                        g_samples, to_handler.size(), lost, g_isr_runs.load(), g_task_runs.load(),
                        g_sender_cpu, g_ref.to_handler_us.size()));
    auto split = [](const std::vector<double> &v) {
        bench::Summary s = bench::summarize(v);
        return s.n == 0u
                   ? std::string("no samples")
                   : bench::fmt("median %.1f us, p99 %.1f us (%zu samples)", s.median, s.p99, s.n);
    };
    rep.note(bench::fmt("interrupts: to the handler when the idle task had the processor: %s; "
                        "when another task had it: %s",
                        split(from_idle).c_str(), split(from_other).c_str()));
    rep.note(bench::fmt("interrupts: to the handler when a tick was serviced between the send "
                        "and the handler: %s; otherwise: %s",
                        split(behind_tick).c_str(), split(clear).c_str()));
    rep.print(g_argc, g_argv);
    std::exit(0);
}

} // namespace

int main(int argc, char **argv) {
    g_argc = argc;
    g_argv = argv;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) {
            g_samples = static_cast<unsigned>(std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--busy-idle") == 0) {
            bench::idle_hook = bench::IdleHook::Busy;
        } else if (std::strcmp(argv[i], "--idle-wait") == 0) {
            bench::idle_hook = bench::IdleHook::WaitForInterrupt;
        }
    }
    if (g_samples < 100u || g_samples > kMaxSamples) {
        std::fprintf(stderr, "bench_irq: --samples must be from 100 to %u\n", kMaxSamples);
        return 2;
    }
    g_sender_cpu = bench::other_cpu();
    g_ref = bench::ref_signal_latency(static_cast<int>(g_samples), 0, g_sender_cpu);

    OSInit();
    g_irq_sem = OSSemCreate(0);
    PC_IntVectSet(1, Isr);
    bench::create_demo_load();
    OSTaskCreate(HiTask, nullptr, &g_stk[kStk - 1u], 3);
    pthread_t sender;
    pthread_create(&sender, nullptr, Sender, nullptr);
    OSStart();
    return 0;
}
