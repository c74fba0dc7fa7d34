// port_runner - runs one port scenario in a process group of its own, collects
// everything it writes, and judges it: the expected lines, the way the
// process ended, a time limit, and that no thread of the group survives.
//
//   port_runner [options] -- program args...
//     --timeout S          fail (and kill the group) after S seconds (default 12)
//     --expect TEXT        the output must contain TEXT
//     --expect-once TEXT   the output must contain TEXT exactly once
//     --reject TEXT        the output must not contain TEXT
//     --no-pass            do not require a "PASS " line (fatal scenarios)
//     --sigint-on TEXT     send SIGINT to the group when TEXT appears
//     --sigtstp-on TEXT    send SIGTSTP to the group when TEXT appears
//     --irq-on PREFIX      on a line PREFIX<tid>, raise interrupt line 1
//                          (SIGUSR2 to that thread) every 300 us until the end
//     --no-pin             pinning to processor 0 and the nice -10 raise fail
//                          (a seccomp filter refuses sched_setaffinity and
//                          setpriority), and the program runs on every
//                          processor but 0 when there is another one
//     --nobody             run as the unprivileged user nobody
//     --deny-timer         setitimer fails (EINVAL) in the program
//     --expect-line-once RE exactly one output line matches the regular
//                          expression RE as a whole
//     --sem-key-left KEY   a System V semaphore set under KEY exists after
//                          the program has ended
//     --end exit:N|signal:N  how the program must end (default exit:0); more
//                          than one way, as "exit:3|exit:143": any of them
//     --end-within S TEXT  the program ends within S seconds of TEXT
//     --kill-on SIG TEXT   send signal number SIG to the program's process
//                          (not its group) when TEXT appears
//     --group-kill-on SIG TEXT  send signal number SIG to the program's
//                          process group when TEXT appears
//     --last-line RE       the output's last line matches the regular
//                          expression RE as a whole (nothing after an end's
//                          line); the port's start-up line on pinning, which
//                          standard output's buffer may hold until the exit,
//                          does not count
//     --close-stdout-on TEXT  standard output is a pipe of its own; when TEXT
//                          appears on it, close it and send SIGINT to the
//                          group 100 ms later (a program piped into head)
//     --file NAME:N        after the end, the file NAME in the directory
//                          named by ORVALK_TEST_DIR (made for the run) has N
//                          lines
//     --env K=V            set K in the program's environment
//     --nproc N            RLIMIT_NPROC of N in the program
//     --ignore SIG         the program starts with signal number SIG ignored
//                          (as under nohup or in a shell's background job);
//                          every other end signal starts at its default
//     --repeat N           the whole run N times, one after the other; the
//                          first failure ends it (for endings that race)
//
// With --nobody the program runs from a copy in a fresh directory under /tmp
// that the user nobody can reach, whatever the checkout's permissions.
//
// Ends with "runner: PASS" (status 0), "runner: FAIL: ..." (status 1) or
// "runner: SKIP: ..." (status 77) when a variant cannot be set up here.
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    double timeout = 12.0;
    std::vector<std::string> expect, expect_once, reject, expect_line_once;
    bool need_pass = true;
    std::string sigint_on, sigtstp_on, irq_on;
    bool no_pin = false, nobody = false, deny_timer = false;
    int sem_key_left = 0;
    std::string end = "exit:0";
    double end_within = 0.0;
    std::string end_within_on, kill_on, close_stdout_on, group_kill_on, last_line;
    int kill_sig = 0, group_kill_sig = 0;
    std::vector<int> ignore;
    long nproc = 0;
    std::vector<std::pair<std::string, int>> files;
    std::vector<std::string> env;
    std::vector<char *> argv;
};

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int count_of(const std::string &hay, const std::string &needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) {
        ++n;
    }
    return n;
}

std::string basename_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

std::string g_copy;     // the program's copy for --nobody, removed at the end
std::string g_test_dir; // ORVALK_TEST_DIR, removed at the end

// A copy of program in a fresh directory under /tmp, both open to everyone.
std::string private_copy(const char *program) {
    char dir[] = "/tmp/orvalk-bin-XXXXXX";
    if (mkdtemp(dir) == nullptr || chmod(dir, 0755) != 0) {
        return "";
    }
    std::string to = std::string(dir) + "/" + basename_of(program);
    std::ifstream in(program, std::ios::binary);
    std::ofstream outf(to, std::ios::binary);
    outf << in.rdbuf();
    outf.close();
    if (!in || !outf || chmod(to.c_str(), 0755) != 0) {
        return "";
    }
    return to;
}

[[noreturn]] void finish(int code, const std::string &why, const std::string &out) {
    if (!g_test_dir.empty()) {
        if (DIR *d = opendir(g_test_dir.c_str())) {
            while (dirent *e = readdir(d)) {
                if (e->d_name[0] != '.') {
                    unlink((g_test_dir + "/" + e->d_name).c_str());
                }
            }
            closedir(d);
        }
        rmdir(g_test_dir.c_str());
    }
    if (!g_copy.empty()) {
        unlink(g_copy.c_str());
        rmdir(g_copy.substr(0, g_copy.rfind('/')).c_str());
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (code == 0) {
        std::printf("runner: PASS\n");
    } else if (code == 77) {
        std::printf("runner: SKIP: %s\n", why.c_str());
    } else {
        std::printf("runner: FAIL: %s\n", why.c_str());
    }
    std::fflush(stdout);
    std::exit(code);
}

// One line of /proc/<pid>/stat: what the checks below look at.
struct ProcInfo {
    int pid;
    char state;
    int ppid;
    int pgid;
    std::string comm;
};

std::vector<ProcInfo> processes() {
    std::vector<ProcInfo> all;
    DIR *d = opendir("/proc");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        int pid = std::atoi(e->d_name);
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        FILE *f = pid > 0 ? std::fopen(path, "r") : nullptr;
        if (f == nullptr) {
            continue;
        }
        char buf[512] = {0};
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        const char *lp = std::strchr(buf, '(');
        const char *rp = std::strrchr(buf, ')');
        ProcInfo p{pid, 0, 0, 0, {}};
        if (lp != nullptr && rp != nullptr && rp > lp &&
            std::sscanf(rp + 2, "%c %d %d", &p.state, &p.ppid, &p.pgid) == 3) {
            p.comm.assign(lp + 1, rp);
            all.push_back(p);
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    return all;
}

// Live (not zombie) processes whose process group is pgid.
std::vector<int> survivors(int pgid) {
    std::vector<int> live;
    for (const ProcInfo &p : processes()) {
        if (p.pgid == pgid && p.state != 'Z' && p.state != 'X') {
            live.push_back(p.pid);
        }
    }
    return live;
}

// Port threads that ended without being collected by the program and were
// handed to this runner, the subreaper, as zombies. Counted before they are
// reaped. The port names its threads orvalk-* and task-<priority> (the
// scenarios' tasks have no names of their own).
int orphaned_threads(int pgid) {
    int n = 0;
    for (const ProcInfo &p : processes()) {
        if (p.state == 'Z' && p.ppid == getpid() && p.pgid == pgid && p.pid != pgid &&
            (p.comm.rfind("orvalk-", 0) == 0 || p.comm.rfind("task-", 0) == 0)) {
            ++n;
        }
    }
    return n;
}

void reap_all() {
    while (waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
    }
}

struct Refusal {
    long nr;
    int err;
};

// The listed system calls fail with their error numbers, in the program and
// every thread it makes.
void refuse(const std::vector<Refusal> &calls) {
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const Refusal &r : calls) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(r.nr), 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(r.err)));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        _exit(126);
    }
}

// Threads (any state) of the user uid on the machine: what RLIMIT_NPROC
// counts against.
int threads_of_user(uid_t uid) {
    int n = 0;
    DIR *d = opendir("/proc");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        if (std::atoi(e->d_name) <= 0) {
            continue;
        }
        struct stat st {};
        std::string dir = std::string("/proc/") + e->d_name;
        if (stat(dir.c_str(), &st) == 0 && st.st_uid == uid) {
            std::string tasks = dir + "/task";
            if (DIR *t = opendir(tasks.c_str())) {
                while (dirent *te = readdir(t)) {
                    n += te->d_name[0] != '.' ? 1 : 0;
                }
                closedir(t);
            }
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    return n;
}

// Lines of out that match re as a whole.
int lines_matching(const std::string &out, const std::string &re) {
    std::regex r(re);
    std::istringstream in(out);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (std::regex_match(line, r)) {
            ++n;
        }
    }
    return n;
}

Options parse(int argc, char **argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "runner: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--timeout") {
            o.timeout = std::atof(next().c_str());
        } else if (a == "--expect") {
            o.expect.push_back(next());
        } else if (a == "--expect-once") {
            o.expect_once.push_back(next());
        } else if (a == "--reject") {
            o.reject.push_back(next());
        } else if (a == "--no-pass") {
            o.need_pass = false;
        } else if (a == "--sigint-on") {
            o.sigint_on = next();
        } else if (a == "--sigtstp-on") {
            o.sigtstp_on = next();
        } else if (a == "--irq-on") {
            o.irq_on = next();
        } else if (a == "--no-pin") {
            o.no_pin = true;
        } else if (a == "--nobody") {
            o.nobody = true;
        } else if (a == "--deny-timer") {
            o.deny_timer = true;
        } else if (a == "--expect-line-once") {
            o.expect_line_once.push_back(next());
        } else if (a == "--sem-key-left") {
            o.sem_key_left = std::atoi(next().c_str());
        } else if (a == "--end") {
            o.end = next();
        } else if (a == "--end-within") {
            o.end_within = std::atof(next().c_str());
            o.end_within_on = next();
        } else if (a == "--kill-on") {
            o.kill_sig = std::atoi(next().c_str());
            o.kill_on = next();
        } else if (a == "--group-kill-on") {
            o.group_kill_sig = std::atoi(next().c_str());
            o.group_kill_on = next();
        } else if (a == "--last-line") {
            o.last_line = next();
        } else if (a == "--close-stdout-on") {
            o.close_stdout_on = next();
        } else if (a == "--file") {
            std::string f = next();
            size_t colon = f.rfind(':');
            o.files.emplace_back(f.substr(0, colon), std::atoi(f.c_str() + colon + 1));
        } else if (a == "--env") {
            o.env.push_back(next());
        } else if (a == "--ignore") {
            o.ignore.push_back(std::atoi(next().c_str()));
        } else if (a == "--nproc") {
            o.nproc = std::atol(next().c_str());
        } else {
            std::fprintf(stderr, "runner: unknown option %s\n", a.c_str());
            std::exit(2);
        }
    }
    for (; i < argc; ++i) {
        o.argv.push_back(argv[i]);
    }
    o.argv.push_back(nullptr);
    if (o.argv.size() < 2) {
        std::fprintf(stderr, "runner: no program\n");
        std::exit(2);
    }
    return o;
}

} // namespace

namespace {

// --repeat N: this runner again without the option, N times.
int repeat(int argc, char **argv) {
    int n = 0;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else {
            args.push_back(argv[i]);
        }
    }
    args.push_back(nullptr);
    for (int run = 1; run <= n; ++run) {
        int fds[2];
        if (pipe(fds) != 0) {
            return 1;
        }
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            execv("/proc/self/exe", args.data());
            _exit(127);
        }
        close(fds[1]);
        std::string text;
        char buf[4096];
        ssize_t got;
        while ((got = read(fds[0], buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<size_t>(got));
        }
        close(fds[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        int code = WIFEXITED(st) ? WEXITSTATUS(st) : 1;
        if (code != 0) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::printf("runner: %s in run %d of %d\n", code == 77 ? "SKIP" : "FAIL", run, n);
            return code == 77 ? 77 : 1;
        }
    }
    std::printf("runner: PASS (%d runs)\n", n);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0) {
            return repeat(argc, argv);
        }
    }
    Options o = parse(argc, argv);
    std::string out;

    cpu_set_t set;
    CPU_ZERO(&set);
    if (o.no_pin) {
        cpu_set_t have;
        sched_getaffinity(0, sizeof have, &have);
        for (int c = 1; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &have)) {
                CPU_SET(c, &set);
            }
        }
        if (CPU_COUNT(&set) == 0) {
            std::printf("runner: only processor 0 here: pinning is refused, the set stays\n");
        }
    }
    uid_t nobody_uid = 0;
    gid_t nobody_gid = 0;
    if (o.nobody) {
        if (geteuid() != 0) {
            finish(77, "not root: cannot switch to the user nobody", out);
        }
        passwd *pw = getpwnam("nobody");
        if (pw == nullptr) {
            finish(77, "no user nobody", out);
        }
        nobody_uid = pw->pw_uid;
        nobody_gid = pw->pw_gid;
        // A process limit counts every thread of the user: let what an
        // earlier run left (threads still being collected) go first.
        for (int i = 0; o.nproc > 0 && i < 100 && threads_of_user(nobody_uid) != 0; ++i) {
            usleep(50000);
        }
        if (o.nproc > 0 && threads_of_user(nobody_uid) != 0) {
            std::printf("runner: %d threads of the user nobody run already\n", threads_of_user(nobody_uid));
        }
        // A checkout under a private home (mode 0700) is out of nobody's
        // reach: run a copy from a directory of its own.
        std::string copy = private_copy(o.argv[0]);
        if (copy.empty()) {
            finish(1, "cannot copy the program to a place the user nobody can reach", out);
        }
        g_copy = copy;
        o.argv[0] = g_copy.data();
    }
    char test_dir[] = "/tmp/orvalk-test-XXXXXX";
    if (mkdtemp(test_dir) == nullptr || chmod(test_dir, 0777) != 0) {
        finish(1, "cannot make the test directory", out);
    }
    g_test_dir = test_dir;
    setenv("ORVALK_TEST_DIR", test_dir, 1);
    for (const std::string &kv : o.env) {
        size_t eq = kv.find('=');
        setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }

    // Orphaned threads of the scenario are reparented to us, so that we can
    // reap them and see what is left.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int fds[2], ofds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0 || (!o.close_stdout_on.empty() && pipe2(ofds, O_CLOEXEC) != 0)) {
        finish(1, "pipe", out);
    }
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        dup2(ofds[1] >= 0 ? ofds[1] : fds[1], 1);
        dup2(fds[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        std::vector<Refusal> refused;
        if (o.no_pin) {
            if (CPU_COUNT(&set) != 0) {
                sched_setaffinity(0, sizeof set, &set);
            }
            // As for a set without processor 0, and as without the privilege.
            refused.push_back({__NR_sched_setaffinity, EINVAL});
            refused.push_back({__NR_setpriority, EACCES});
        }
        if (o.deny_timer) {
            refused.push_back({__NR_setitimer, EINVAL});
        }
        if (!refused.empty()) {
            refuse(refused);
        }
        if (o.nobody) {
            if (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0) {
                _exit(126);
            }
        }
        if (o.nproc > 0) {
            rlimit rl{static_cast<rlim_t>(o.nproc), static_cast<rlim_t>(o.nproc)};
            setrlimit(RLIMIT_NPROC, &rl);
        }
        for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGTSTP, SIGQUIT}) {
            signal(sig, SIG_DFL); // whatever the runner was started with
        }
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core); // the fatal scenarios write no core files
        for (int sig : o.ignore) {
            signal(sig, SIG_IGN);
        }
        execv(o.argv[0], o.argv.data());
        _exit(127);
    }
    setpgid(child, child);
    close(fds[1]);
    if (ofds[1] >= 0) {
        close(ofds[1]);
    }

    std::atomic<bool> done{false};
    std::atomic<int> irq_tid{0};
    std::thread irq([&] {
        while (!done.load()) {
            int t = irq_tid.load();
            if (t > 0) {
                syscall(SYS_tkill, t, SIGUSR2);
            }
            timespec ts{0, 300000};
            nanosleep(&ts, nullptr);
        }
    });

    double start = now();
    bool sent_int = false, sent_tstp = false, timed_out = false, eof = false, sent_kill = false,
         sent_group_kill = false;
    double end_by = 0.0, int_at = 0.0;
    std::string stdout_text;
    int status = 0;
    bool child_done = false;
    double eof_deadline = 0.0;
    while (!eof) {
        double left = o.timeout - (now() - start);
        if (child_done && eof_deadline == 0.0) {
            eof_deadline = now() + 3.0; // the other threads have that long to end
        }
        if (left <= 0.0 || (eof_deadline != 0.0 && now() > eof_deadline)) {
            timed_out = !child_done;
            break;
        }
        if (ofds[0] >= 0) {
            pollfd q{ofds[0], POLLIN, 0};
            if (poll(&q, 1, 0) > 0) {
                char buf[4096];
                ssize_t n = read(ofds[0], buf, sizeof buf);
                if (n > 0) {
                    stdout_text.append(buf, static_cast<size_t>(n));
                    out.append(buf, static_cast<size_t>(n));
                }
            }
            if (stdout_text.find(o.close_stdout_on) != std::string::npos) {
                close(ofds[0]); // the reader is gone, as after head's last line
                ofds[0] = -1;
                int_at = now() + 0.1;
            }
        }
        if (int_at != 0.0 && now() >= int_at) {
            kill(-child, SIGINT);
            int_at = 0.0;
        }
        if (!sent_kill && !o.kill_on.empty() && out.find(o.kill_on) != std::string::npos) {
            kill(child, o.kill_sig);
            sent_kill = true;
        }
        if (!sent_group_kill && !o.group_kill_on.empty() && out.find(o.group_kill_on) != std::string::npos) {
            kill(-child, o.group_kill_sig);
            sent_group_kill = true;
        }
        if (end_by == 0.0 && !o.end_within_on.empty() && out.find(o.end_within_on) != std::string::npos) {
            end_by = now() + o.end_within;
        }
        if (end_by != 0.0 && !child_done && now() > end_by) {
            kill(-child, SIGKILL);
            reap_all();
            finish(1, "no end within " + std::to_string(o.end_within) + " s of " + o.end_within_on, out);
        }
        pollfd p{fds[0], POLLIN, 0};
        poll(&p, 1, 20);
        if ((p.revents & (POLLIN | POLLHUP)) != 0) {
            char buf[4096];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) {
                eof = true;
            } else {
                out.append(buf, static_cast<size_t>(n));
            }
        }
        if (!sent_int && !o.sigint_on.empty() && out.find(o.sigint_on) != std::string::npos) {
            kill(-child, SIGINT);
            sent_int = true;
        }
        if (!sent_tstp && !o.sigtstp_on.empty() && out.find(o.sigtstp_on) != std::string::npos) {
            kill(-child, SIGTSTP);
            sent_tstp = true;
        }
        if (irq_tid.load() == 0 && !o.irq_on.empty()) {
            size_t at = out.find(o.irq_on);
            if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                irq_tid.store(std::atoi(out.c_str() + at + o.irq_on.size()));
            }
        }
        if (!child_done && waitpid(child, &status, WNOHANG | __WALL) == child) {
            child_done = true;
        }
    }
    done.store(true);
    irq.join();

    if (timed_out) {
        kill(-child, SIGKILL);
        reap_all();
        finish(1, "no end within the time limit (hang)", out);
    }
    if (!child_done) {
        waitpid(child, &status, __WALL);
    }
    // Give every remaining thread a moment to end, then look at the group:
    // one second after kill -9, as every thread asked to die with the main one.
    std::vector<int> live;
    int orphans = 0;
    for (int i = 0; i < (o.kill_sig == SIGKILL ? 10 : 30); ++i) {
        orphans += orphaned_threads(child);
        reap_all();
        live = survivors(child);
        if (live.empty()) {
            break;
        }
        usleep(100000);
    }
    if (!live.empty()) {
        std::string ids;
        for (int pid : live) {
            ids += " " + std::to_string(pid);
        }
        kill(-child, SIGKILL);
        reap_all();
        finish(1, "threads left behind:" + ids, out);
    }
    // A port thread on its way out becomes a zombie a moment after the
    // program has ended: look a little longer.
    for (int i = 0; i < 5 && orphans == 0; ++i) {
        usleep(20000);
        orphans += orphaned_threads(child);
        reap_all();
    }
    // After kill -9 or a fatal signal the main thread cannot collect its
    // threads; after any other end it must have collected every one.
    if (orphans > 0 && o.kill_sig != SIGKILL && o.end.rfind("exit:", 0) == 0) {
        finish(1, std::to_string(orphans) + " ended threads were left to the parent as zombies", out);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
        finish(77, "this machine cannot set up the variant (seccomp or the user nobody refused)", out);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && o.end != "exit:127") {
        finish(1, "the program could not be started", out);
    }
    std::string how = WIFSIGNALED(status) ? "signal:" + std::to_string(WTERMSIG(status))
                      : WIFEXITED(status) ? "exit:" + std::to_string(WEXITSTATUS(status))
                                          : "status " + std::to_string(status);
    if (("|" + o.end + "|").find("|" + how + "|") == std::string::npos) {
        finish(1, "the program ended by " + how + ", not " + o.end, out);
    }
    for (const auto &[name, lines] : o.files) {
        std::ifstream f(std::string(test_dir) + "/" + name);
        std::string line;
        int n = 0;
        while (std::getline(f, line)) {
            ++n;
        }
        if (n != lines) {
            finish(1, name + " holds " + std::to_string(n) + " lines, not " + std::to_string(lines), out);
        }
    }
    if (count_of(out, "FAIL") != 0) {
        finish(1, "the scenario reported a failure", out);
    }
    if (o.need_pass && count_of(out, "PASS ") != 1) {
        finish(1, "no single PASS line", out);
    }
    for (auto &t : o.expect) {
        if (out.find(t) == std::string::npos) {
            finish(1, "missing: " + t, out);
        }
    }
    for (auto &t : o.expect_once) {
        if (count_of(out, t) != 1) {
            finish(1, "not exactly once (" + std::to_string(count_of(out, t)) + "): " + t, out);
        }
    }
    for (auto &re : o.expect_line_once) {
        int n = lines_matching(out, re);
        if (n != 1) {
            finish(1, "not exactly one line (" + std::to_string(n) + ") matching: " + re, out);
        }
    }
    if (o.sem_key_left != 0 && semget(static_cast<key_t>(o.sem_key_left), 0, 0) < 0) {
        finish(1, "no semaphore set left under key " + std::to_string(o.sem_key_left), out);
    }
    for (auto &t : o.reject) {
        if (out.find(t) != std::string::npos) {
            finish(1, "unexpected: " + t, out);
        }
    }
    if (!o.last_line.empty()) {
        std::istringstream lines(out);
        std::string line, last;
        while (std::getline(lines, line)) {
            if (!line.empty() && line != "ERROR: Could not set processor affinity") {
                last = line;
            }
        }
        if (!std::regex_match(last, std::regex(o.last_line))) {
            finish(1, "the last line is not " + o.last_line + ": " + last, out);
        }
    }
    finish(0, "", out);
}
