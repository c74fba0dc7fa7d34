/*
 * bench_idle.cpp - what an application of the port costs the host at rest.
 *
 *   bench_idle --demo PATH [--seconds N] [--settle S] [--rows]
 *   bench_idle --app PATH [--seconds N] [--settle S] [--rows]
 *
 * --demo starts the demonstration in an 80x26 pane of a private tmux server
 * (its own socket); Escape ends it afterwards. --app starts a program that
 * needs no terminal (examples/minimal, whose idle hook waits for interrupts
 * with OSPortIdleWait) directly, in a process group of its own, with its
 * standard input and output on /dev/null; SIGTERM to its process ends it
 * afterwards. Either is let past its start-up and calibration (S seconds,
 * default 8), then measured over N seconds (default 30): the processor time
 * of every thread of its process group, as a share of one core, and its
 * resident memory, counted once per address space (the highest of one
 * reading a second).
 *
 * Reference, over the same seconds: a plain process of this program that
 * does the least a host process needs to keep a 50 Hz tick, a 20 ms
 * interval timer with an empty handler and a 10 ms sleep loop, measured the
 * same way.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench_util.h"
#include "proc_usage.h"

namespace {

constexpr double kDemoCpuTargetPct = 1.0;
constexpr double kAppCpuTargetPct = 0.5; // an idle that waits for interrupts
constexpr double kRssTargetMiB = 16.0;   // the demonstration's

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

// Anything of the group still there after its end was started here.
void kill_group_left(pid_t pgid) {
    for (int i = 0; i < 20 && !bench::group_processes(pgid).empty(); ++i) {
        bench::sleep_ns(100000000);
    }
    for (pid_t p : bench::group_processes(pgid)) {
        kill(p, SIGKILL);
    }
}

// The demonstration, in a pane of a private tmux server.
class DemoUnderTmux {
  public:
    explicit DemoUnderTmux(const std::string &path)
        : sock_("orvalk-bench-" + std::to_string(getpid())),
          tmux_("tmux -L " + quote(sock_) + " -f /dev/null ") {
        std::system((tmux_ + "new-session -d -s demo -x 80 -y 26 " +
                     quote("exec " + quote(path) + " 2>/dev/null"))
                        .c_str());
        pid_ = static_cast<pid_t>(
            std::atol(run_capture(tmux_ + "display-message -p -t demo '#{pane_pid}'").c_str()));
    }
    pid_t pid() const { return pid_; }
    bool alive() const { return pid_ > 0 && !bench::group_processes(pid_).empty(); }
    void finish() {
        if (pid_ > 0) {
            std::system((tmux_ + "send-keys -t demo Escape").c_str());
            for (int i = 0; i < 50 && alive(); ++i) {
                bench::sleep_ns(100000000);
            }
        }
        std::system((tmux_ + "kill-server 2>/dev/null").c_str());
        if (pid_ > 0) {
            kill_group_left(pid_);
        }
        // The server leaves its socket file behind.
        const char *dir = std::getenv("TMUX_TMPDIR");
        std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tmux-" +
                           std::to_string(getuid()) + "/" + sock_;
        unlink(path.c_str());
    }

  private:
    std::string sock_;
    std::string tmux_;
    pid_t pid_ = -1;
};

// A program that needs no terminal, as a child of this one, leading a
// process group of its own.
class PlainApp {
  public:
    explicit PlainApp(const std::string &path) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                close(null);
            }
            // Standard error stays: a fatal line of the port reaches the log.
            execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid_ > 0) {
            setpgid(pid_, pid_);
        }
    }
    pid_t pid() const { return pid_; }
    // A child that has ended is a zombie that its group still lists: ask
    // waitpid, and keep what it said.
    bool alive() {
        if (pid_ <= 0 || ended_) {
            return false;
        }
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            ended_ = true;
            status_ = st;
        }
        return !ended_;
    }
    int status() const { return status_; }
    void finish() {
        if (pid_ <= 0) {
            return;
        }
        if (alive()) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 50 && alive(); ++i) {
                bench::sleep_ns(100000000);
            }
        }
        kill_group_left(pid_);
        if (!ended_) {
            waitpid(pid_, nullptr, 0);
            ended_ = true;
        }
    }

  private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

} // namespace

int main(int argc, char **argv) {
    std::string demo, app;
    unsigned seconds = 30u;
    unsigned settle = 8u;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reference-child") == 0) {
            reference_child();
        } else if (std::strcmp(argv[i], "--demo") == 0 && i + 1 < argc) {
            demo = argv[++i];
        } else if (std::strcmp(argv[i], "--app") == 0 && i + 1 < argc) {
            app = argv[++i];
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc) {
            settle = static_cast<unsigned>(std::atoi(argv[++i]));
        }
    }
    const bool is_demo = !demo.empty();
    const std::string &path = is_demo ? demo : app;
    bench::Report rep(is_demo ? "the demonstration's idle cost and footprint"
                              : "an application's idle cost and footprint");
    if (is_demo == !app.empty() || access(path.c_str(), X_OK) != 0 || seconds < 1u) {
        std::fprintf(stderr, "usage: bench_idle {--demo PATH | --app PATH} [--seconds N] "
                             "[--settle S] [--rows]\n");
        return 2;
    }
    if (is_demo && run_capture("command -v tmux").empty()) {
        rep.note("idle: tmux is not installed: the demonstration needs a terminal; not measured");
        rep.print(argc, argv);
        return 0;
    }
    // The figures go into the records with the program's name, not its path.
    std::string name = path.substr(path.rfind('/') + 1u);

    pid_t ref = fork();
    if (ref == 0) {
        execl("/proc/self/exe", argv[0], "--reference-child", static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(ref, ref);

    std::unique_ptr<DemoUnderTmux> d;
    std::unique_ptr<PlainApp> a;
    if (is_demo) {
        d = std::make_unique<DemoUnderTmux>(demo);
    } else {
        a = std::make_unique<PlainApp>(app);
    }
    const pid_t pane = is_demo ? d->pid() : a->pid();
    auto alive_now = [&]() { return is_demo ? d->alive() : a->alive(); };
    auto finish = [&]() {
        if (is_demo) {
            d->finish();
        } else {
            a->finish();
        }
        kill(ref, SIGKILL);
        waitpid(ref, nullptr, 0);
    };
    if (pane <= 0) {
        rep.note(is_demo ? "idle: the demonstration did not start under tmux; not measured"
                         : "idle: " + name + " could not be started; not measured");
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
    // Where the time went: the main thread (the program's process), the
    // library threads parked in its thread group, the service threads (the
    // port runs them at nice -10) and the task threads.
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
            by_thread +=
                bench::fmt("%s%.3f %%/%.0f", by_thread.empty() ? "" : ", ", dt / window * 100.0,
                           static_cast<double>(u.slices) / (window / 1e9));
        }
    }
    demo_use.cpu_pct = static_cast<double>(bench::time_between(d0, d1)) / window * 100.0;
    ref_use.cpu_pct = static_cast<double>(bench::time_between(r0, r1)) / window * 100.0;
    const bool alive = alive_now();
    finish();

    const std::string section =
        is_demo ? bench::fmt("demonstration at rest (%u s, after %u s)", seconds, settle)
                : bench::fmt("application at rest, idle hook waits for interrupts (%s, %u s, "
                             "after %u s)",
                             name.c_str(), seconds, settle);
    const std::string refname = "plain process: 20 ms timer, 10 ms sleeps";
    const double cpu_target = is_demo ? kDemoCpuTargetPct : kAppCpuTargetPct;
    bench::Row row;
    row.section = section;
    row.reference = refname;
    row.figure = "processor use, all threads";
    row.measured = bench::fmt("%.3f %% of one core", demo_use.cpu_pct);
    row.ref_value = bench::fmt("%.3f %%", ref_use.cpu_pct);
    row.ratio = bench::ratio_text(demo_use.cpu_pct, ref_use.cpu_pct);
    row.target = bench::fmt("<= %g %% of one core", cpu_target);
    row.verdict = bench::verdict(alive && demo_use.cpu_pct <= cpu_target);
    rep.add(row);

    const double mib = static_cast<double>(demo_use.peak.rss_bytes) / 1048576.0;
    row.figure = "resident memory, shared address space once";
    row.measured = bench::fmt("%.1f MiB", mib);
    row.ref_value = bench::fmt("%.1f MiB", static_cast<double>(ref_use.peak.rss_bytes) / 1048576.0);
    row.ratio = bench::ratio_text(static_cast<double>(demo_use.peak.rss_bytes),
                                  static_cast<double>(ref_use.peak.rss_bytes));
    // The footprint target is the demonstration's; for another program the
    // row only informs.
    row.target = is_demo ? "<= 16 MiB" : "-";
    row.verdict =
        is_demo ? bench::verdict(alive && demo_use.peak.rss_bytes > 0u && mib <= kRssTargetMiB)
                : "-";
    rep.add(row);

    std::string ended;
    if (!alive) {
        ended = "; it ENDED during the measurement";
        if (!is_demo && WIFEXITED(a->status())) {
            ended += bench::fmt(" (exit status %d)", WEXITSTATUS(a->status()));
        } else if (!is_demo && WIFSIGNALED(a->status())) {
            ended += bench::fmt(" (signal %d)", WTERMSIG(a->status()));
        }
    }
    const char *who = is_demo ? "the demonstration" : name.c_str();
    rep.note(
        bench::fmt("idle: %s had %u processes, %u threads, %u address space(s)%s%s", who,
                   demo_use.peak.processes, demo_use.peak.threads, demo_use.peak.address_spaces,
                   demo_use.peak.exact ? "" : " (kcmp refused: grouped by sizes)", ended.c_str()));
    rep.note(bench::fmt("idle: %s: processor use (and runs per second) by thread kind: main "
                        "thread %.3f %% (%.0f/s), %u parked library threads %.3f %% (%.0f/s), %u "
                        "service threads %.3f %% (%.0f/s), %u task threads %.3f %% (%.0f/s)",
                        who, part[0], runs[0], count[1], part[1], runs[1], count[2], part[2],
                        runs[2], count[3], part[3], runs[3]));
    rep.note(std::string("idle: ") + who + ": threads of the port in creation order (schedule, " +
             "interrupt, then the tasks as created: " +
             (is_demo ? "idle, statistics, start, then the start task's six"
                      : "idle, statistics, then the application's") +
             "), share of a core / runs per second: " + by_thread);
    rep.print(argc, argv);
    return 0;
}
