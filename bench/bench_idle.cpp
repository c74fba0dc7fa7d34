/*
 * bench_idle.cpp - what the demonstration costs the host while it runs.
 *
 *   bench_idle --demo PATH [--seconds N] [--settle S] [--rows]
 *
 * Starts the demonstration in an 80x26 pane of a private tmux server (its own
 * socket), lets it pass its calibration (S seconds, default 8), then measures
 * over N seconds (default 30): the processor time of every thread of its
 * process group, as a share of one core, and its resident memory, counted
 * once per address space (the highest of one reading a second). Escape ends
 * it afterwards.
 *
 * Reference, over the same seconds: a plain process of this program that
 * does the least a host process needs to keep a 50 Hz tick, a 20 ms
 * interval timer with an empty handler and a 10 ms sleep loop, measured the
 * same way.
 */
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_util.h"
#include "proc_usage.h"

namespace {

constexpr double kCpuTargetPct = 1.0;
constexpr double kRssTargetMiB = 16.0;

std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

std::string run_capture(const std::string &cmd) {
    std::string out;
    std::FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

void on_alarm(int) {}

[[noreturn]] void reference_child() {
    setpgid(0, 0);
    signal(SIGALRM, on_alarm);
    struct itimerval it {};
    it.it_interval.tv_usec = 20000;
    it.it_value.tv_usec = 20000;
    setitimer(ITIMER_REAL, &it, nullptr);
    for (;;) {
        struct timespec ts = {0, 10000000};
        nanosleep(&ts, nullptr);
    }
}

struct Usage {
    double cpu_pct = 0.0;
    bench::GroupMemory peak;
};

} // namespace

int main(int argc, char **argv) {
    std::string demo;
    unsigned seconds = 30u;
    unsigned settle = 8u;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reference-child") == 0) {
            reference_child();
        } else if (std::strcmp(argv[i], "--demo") == 0 && i + 1 < argc) {
            demo = argv[++i];
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc) {
            settle = static_cast<unsigned>(std::atoi(argv[++i]));
        }
    }
    bench::Report rep("the demonstration's idle cost and footprint");
    if (demo.empty() || access(demo.c_str(), X_OK) != 0 || seconds < 1u) {
        std::fprintf(stderr, "usage: bench_idle --demo PATH [--seconds N] [--settle S] [--rows]\n");
        return 2;
    }
    if (run_capture("command -v tmux").empty()) {
        rep.note("idle: tmux is not installed: the demonstration needs a terminal; not measured");
        rep.print(argc, argv);
        return 0;
    }

    pid_t ref = fork();
    if (ref == 0) {
        execl("/proc/self/exe", argv[0], "--reference-child", static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(ref, ref);

    const std::string sock = "orvalk-bench-" + std::to_string(getpid());
    const std::string tmux = "tmux -L " + quote(sock) + " -f /dev/null ";
    std::system((tmux + "new-session -d -s demo -x 80 -y 26 " +
                 quote("exec " + quote(demo) + " 2>/dev/null"))
                    .c_str());
    pid_t pane = static_cast<pid_t>(
        std::atol(run_capture(tmux + "display-message -p -t demo '#{pane_pid}'").c_str()));

    auto finish = [&]() {
        if (pane > 0) {
            std::system((tmux + "send-keys -t demo Escape").c_str());
            for (int i = 0; i < 50 && !bench::group_processes(pane).empty(); ++i) {
                bench::sleep_ns(100000000);
            }
        }
        std::system((tmux + "kill-server 2>/dev/null").c_str());
        // Anything of the demonstration still alive was started here.
        for (int i = 0; i < 20 && pane > 0 && !bench::group_processes(pane).empty(); ++i) {
            bench::sleep_ns(100000000);
        }
        if (pane > 0) {
            for (pid_t p : bench::group_processes(pane)) {
                kill(p, SIGKILL);
            }
        }
        // The server leaves its socket file behind.
        const char *dir = std::getenv("TMUX_TMPDIR");
        std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tmux-" +
                           std::to_string(getuid()) + "/" + sock;
        unlink(path.c_str());
        kill(ref, SIGKILL);
        waitpid(ref, nullptr, 0);
    };
    if (pane <= 0) {
        rep.note("idle: the demonstration did not start under tmux; not measured");
        finish();
        rep.print(argc, argv);
        return 0;
    }

    bench::sleep_ns(static_cast<std::uint64_t>(settle) * 1000000000ull);
    Usage demo_use, ref_use;
    auto d0 = bench::group_thread_times(pane);
    auto r0 = bench::group_thread_times(ref);
    std::uint64_t t0 = bench::now_ns();
    for (unsigned s = 0; s < seconds; ++s) {
        bench::sleep_ns(1000000000ull);
        bench::GroupMemory dm = bench::group_memory(pane);
        bench::GroupMemory rm = bench::group_memory(ref);
        if (dm.rss_bytes >= demo_use.peak.rss_bytes) {
            demo_use.peak = dm;
        }
        if (rm.rss_bytes >= ref_use.peak.rss_bytes) {
            ref_use.peak = rm;
        }
    }
    auto d1 = bench::group_thread_times(pane);
    auto r1 = bench::group_thread_times(ref);
    double window = static_cast<double>(bench::now_ns() - t0);
    // Where the time went: the main thread (the pane's process), the library
    // threads parked in its thread group, the service threads (the port runs
    // them at nice -10) and the task threads.
    std::vector<pid_t> main_group = bench::threads_of(pane);
    std::string by_thread; // the clone()d threads, in creation (id) order
    double part[4] = {0, 0, 0, 0};
    double runs[4] = {0, 0, 0, 0};
    unsigned count[4] = {0, 0, 0, 0};
    for (const auto &[tid, t] : d1) {
        auto it = d0.find(tid);
        bench::ThreadTime u = bench::used_between(it == d0.end() ? nullptr : &it->second, t);
        double dt = static_cast<double>(u.ns);
        int k = 3;
        if (tid == pane) {
            k = 0;
        } else if (std::find(main_group.begin(), main_group.end(), tid) != main_group.end()) {
            k = 1;
        } else if (bench::thread_nice(tid) < 0) {
            k = 2;
        }
        part[k] += dt / window * 100.0;
        runs[k] += static_cast<double>(u.slices) / (window / 1e9);
        ++count[k];
        if (k >= 2) {
            by_thread += bench::fmt("%s%.3f %%/%.0f", by_thread.empty() ? "" : ", ",
                                    dt / window * 100.0,
                                    static_cast<double>(u.slices) / (window / 1e9));
        }
    }
    demo_use.cpu_pct = static_cast<double>(bench::time_between(d0, d1)) / window * 100.0;
    ref_use.cpu_pct = static_cast<double>(bench::time_between(r0, r1)) / window * 100.0;
    const bool alive = !bench::group_processes(pane).empty();
    finish();

    const std::string section = bench::fmt("demonstration at rest (%u s, after %u s)", seconds,
                                           settle);
    const std::string refname = "plain process: 20 ms timer, 10 ms sleeps";
    bench::Row row;
    row.section = section;
    row.reference = refname;
    row.figure = "processor use, all threads";
    row.measured = bench::fmt("%.3f %% of one core", demo_use.cpu_pct);
    row.ref_value = bench::fmt("%.3f %%", ref_use.cpu_pct);
    row.ratio = bench::ratio_text(demo_use.cpu_pct, ref_use.cpu_pct);
    row.target = "<= 1 % of one core";
    row.verdict = bench::verdict(alive && demo_use.cpu_pct <= kCpuTargetPct);
    rep.add(row);

    const double mib = static_cast<double>(demo_use.peak.rss_bytes) / 1048576.0;
    row.figure = "resident memory, shared address space once";
    row.measured = bench::fmt("%.1f MiB", mib);
    row.ref_value = bench::fmt("%.1f MiB",
                               static_cast<double>(ref_use.peak.rss_bytes) / 1048576.0);
    row.ratio = bench::ratio_text(static_cast<double>(demo_use.peak.rss_bytes),
                                  static_cast<double>(ref_use.peak.rss_bytes));
    row.target = "<= 16 MiB";
    row.verdict = bench::verdict(alive && demo_use.peak.rss_bytes > 0u && mib <= kRssTargetMiB);
    rep.add(row);

    rep.note(bench::fmt("idle: the demonstration had %u processes, %u threads, %u address "
                        "space(s)%s%s",
                        demo_use.peak.processes, demo_use.peak.threads,
                        demo_use.peak.address_spaces,
                        demo_use.peak.exact ? "" : " (kcmp refused: grouped by sizes)",
                        alive ? "" : "; it ENDED during the measurement"));
    rep.note(bench::fmt("idle: processor use (and runs per second) by thread kind: main thread "
                        "%.3f %% (%.0f/s), %u parked library threads %.3f %% (%.0f/s), %u service "
                        "threads %.3f %% (%.0f/s), %u task threads %.3f %% (%.0f/s)",
                        part[0], runs[0], count[1], part[1], runs[1], count[2], part[2], runs[2],
                        count[3], part[3], runs[3]));
    rep.note("idle: threads of the port in creation order (schedule, interrupt, then the tasks "
             "as created: idle, statistics, start, then the start task's six), share of a core / "
             "runs per second: " + by_thread);
    rep.print(argc, argv);
    return 0;
}
