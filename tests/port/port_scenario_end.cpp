// port_scenario_end - every way a program on the port ends: threads that end
// behind the port's back, exit from a task, signals, kill -9, fork children,
// reused control blocks, a closed standard output. port_runner checks the
// exit status, the time it took and what was left behind.
#include <dirent.h>
#include <err.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream> // its static object flushes std::cout, and so stdout, at exit
#include <string>

#include "pc.h"
#include "scenario.h"

namespace {

void forever(void *) {
    for (;;) {
        OSTimeDly(1000);
    }
}

// Busy in the C library and the allocator, so that an end finds it held
// inside them.
void library_worker(void *) {
    FILE *null = std::fopen("/dev/null", "w");
    for (unsigned i = 0;; ++i) {
        void *p = std::malloc(64u + i % 4096u);
        std::fprintf(null, "%u %p\n", i, p);
        std::free(p);
    }
}

int run_with(OS_TASK_FN fn) {
    OSInit();
    spawn(fn, 10);
    spawn(forever, 11);
    spawn(library_worker, 40);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* A task thread that ends without the port                                  */
/* ------------------------------------------------------------------------ */

void task_exit0(void *) {
    out("READY\n");
    OSTimeDly(2);
    _exit(0);
}

void task_pthread_exit(void *) {
    out("READY\n");
    OSTimeDly(2);
    pthread_exit(nullptr);
}

void task_sigpipe(void *) {
    int fds[2];
    CHECK(pipe(fds) == 0, "pipe");
    close(fds[0]);
    out("READY\n");
    OSTimeDly(2);
    ssize_t w = write(fds[1], "x", 1); // nobody reads: SIGPIPE ends the thread
    fail("a write to a closed pipe returned %d", static_cast<int>(w));
}

// A write past the file-size limit: SIGXFSZ, whose default ends the thread
// group.
void task_sigxfsz(void *) {
    rlimit small{0, 0}; // this task's thread group only
    setrlimit(RLIMIT_FSIZE, &small);
    FILE *f = std::tmpfile();
    CHECK(f != nullptr, "cannot open a temporary file");
    out("READY\n");
    OSTimeDly(2);
    ssize_t w = write(fileno(f), "xy", 2);
    fail("a write past the file-size limit returned %d", static_cast<int>(w));
}

// A spare real-time signal, which the port does not catch.
void task_rtsig(void *) {
    out("READY\n");
    OSTimeDly(2);
    raise(SIGRTMIN + 20);
    fail("the real-time signal did not end the thread");
}

/* ------------------------------------------------------------------------ */
/* exit(n) from a task, and what exit keeps                                  */
/* ------------------------------------------------------------------------ */

// Registered before OSInit, so it runs after the port's exit handler; it
// takes longer than a tick, and nothing may cut it short.
void before_init_handler() {
    timespec ts{0, 300000000L};
    nanosleep(&ts, nullptr);
    out("ATEXIT RAN\n");
}

FILE *g_exit_log;

std::string in_test_dir(const char *name) {
    const char *dir = std::getenv("ORVALK_TEST_DIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/" + name;
}

void write_exit_log() {
    for (int i = 0; i < 50; ++i) {
        std::fprintf(g_exit_log, "line %d\n", i); // flushed by exit only
    }
}

bool open_exit_log() {
    g_exit_log = std::fopen(in_test_dir("exit.log").c_str(), "w");
    return g_exit_log != nullptr;
}

void task_exit3(void *) {
    OSTimeDly(2);
    write_exit_log();
    std::exit(3);
}

int scenario_exit3() {
    CHECK(open_exit_log(), "cannot open exit.log in ORVALK_TEST_DIR");
    std::atexit(before_init_handler);
    return run_with(task_exit3);
}

// An exit handler that never returns: the process still ends, 2 s after the
// port's own handler, with the status given to exit.
void hanging_handler() {
    for (;;) {
        pause();
    }
}

void task_exit_hang(void *) {
    out("READY\n");
    OSTimeDly(1);
    std::exit(4);
}

int scenario_exit_hang() {
    std::atexit(hanging_handler);
    return run_with(task_exit_hang);
}

/* ------------------------------------------------------------------------ */
/* cont: a SIGCONT to the process group from outside the port               */
/* ------------------------------------------------------------------------ */

std::atomic<long> g_low_count{0};
std::atomic<int> g_high_inside{0};    // the higher task is inside its critical section
std::atomic<long> g_cont_breaches{0}; // the held task entered one meanwhile

// Never waits and never enters the kernel: held by the port (stopped)
// whenever the higher task runs, and only a stop keeps it from counting.
// While the higher task is inside a critical section it enters one of its
// own: continued by a stray SIGCONT then, it must wait there until the
// processor is given back to it, never be inside one beside the owner.
void low_counter(void *) {
    for (;;) {
        g_low_count.fetch_add(1);
        if (g_high_inside.load() != 0) {
            OSDisableInterruptFlag();
            if (g_high_inside.load() != 0) {
                g_cont_breaches.fetch_add(1);
            }
            OSEnableInterruptFlag();
        }
    }
}

void spin_ms(double ms) {
    double end = now_ms() + ms;
    while (now_ms() < end) {
    }
}

// The state letter of thread tid.
char state_of(int tid) {
    char path[64], buf[512] = {0};
    std::snprintf(path, sizeof path, "/proc/%d/stat", tid);
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) {
        return '?';
    }
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char *rp = std::strrchr(buf, ')');
    return rp != nullptr ? rp[2] : '?';
}

void cont_task(void *) {
    OSTimeDly(2);
    int low = hTaskThread[20];
    for (int round = 0; round < 50; ++round) {
        OSTimeDly(1);
        kill(0, SIGCONT); // as a shell's fg or the timeout program would
        // The port stops the held task again, promptly.
        double t0 = now_ms();
        while (state_of(low) != 'T' && now_ms() - t0 < 200.0) {
        }
        CHECK(state_of(low) == 'T', "round %d: the held task still runs 200 ms after a stray SIGCONT", round);
        long before = g_low_count.load();
        spin_ms(3.0);
        long ran = g_low_count.load() - before;
        CHECK(ran == 0, "round %d: the held task ran %ld times after a stray SIGCONT", round, ran);
        // A stray SIGCONT while this task is inside a critical section: the
        // held task, continued, soon reaches one of its own.
        OSDisableInterruptFlag();
        g_high_inside.store(1);
        kill(0, SIGCONT);
        spin_ms(5.0);
        g_high_inside.store(0);
        OSEnableInterruptFlag();
        CHECK(g_cont_breaches.load() == 0,
              "round %d: a task continued by a stray SIGCONT entered a critical section beside the owner",
              round);
    }
    pass();
}

int scenario_cont() {
    OSInit();
    spawn(cont_task, 10);
    spawn(low_counter, 20);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* thread_init: the system started from a thread other than the first       */
/* ------------------------------------------------------------------------ */

void thread_init_task(void *) {
    OSTimeDly(3);
    pass();
}

void *start_system(void *) {
    OSInit();
    spawn(thread_init_task, 10);
    OSStart();
    return nullptr;
}

int scenario_thread_init() {
    pthread_t th;
    pthread_create(&th, nullptr, start_system, nullptr);
    pthread_join(th, nullptr);
    return 1;
}

// A file written through stdio and a static C++ stream by a task, neither
// flushed: every line must be in them after the end, and the exit handler
// registered before OSInit must have run.
std::ofstream g_cpp_log;
FILE *g_c_log;
constexpr int kLogLines = 20;

void before_init_log() { std::fprintf(g_c_log, "atexit\n"); }

// Opens both logs and registers before_init_log (call before OSInit).
void open_logs() {
    g_c_log = std::fopen(in_test_dir("c.log").c_str(), "w");
    g_cpp_log.open(in_test_dir("cpp.log"));
    CHECK(g_c_log != nullptr && g_cpp_log.is_open(), "cannot open the logs in ORVALK_TEST_DIR");
    std::atexit(before_init_log);
}

void flush_task(void *) {
    for (int i = 0; i < kLogLines; ++i) {
        std::fprintf(g_c_log, "line %d\n", i);
        g_cpp_log << "line " << i << "\n";
    }
    out("READY\n"); // the runner sends its signal now
    for (;;) {
        OSTimeDly(1);
    }
}

int scenario_flush() {
    open_logs();
    return run_with(flush_task);
}

// The C library's lock of its list of streams, which fopen, fclose and
// fflush(NULL) take (exported, not declared in its headers).
extern "C" void _IO_list_lock(void) noexcept;

// A task ended while it held that lock, as one held inside fopen holds it:
// the exit's fclose of a static stream and its flush of every stream must
// neither wait for it (until the 2 s watchdog) nor lose what was buffered.
void list_holder(void *) {
    _IO_list_lock();
    for (;;) {
        OSTimeDly(1);
    }
}

// fn at priority 10, beside a task that holds the list's lock.
int run_beside_list_holder(OS_TASK_FN fn) {
    OSInit();
    spawn(list_holder, 5);
    spawn(fn, 10);
    OSStart();
    return 0;
}

int scenario_list_held(OS_TASK_FN fn) {
    open_logs();
    CHECK(open_exit_log(), "cannot open exit.log in ORVALK_TEST_DIR");
    return run_beside_list_holder(fn);
}

// fn at priority 10, with an exit handler registered after OSInit (it runs
// first among the exit handlers).
int run_with_late_handler(void (*handler)(), OS_TASK_FN fn) {
    OSInit();
    std::atexit(handler);
    spawn(fn, 10);
    spawn(forever, 11);
    OSStart();
    return 0;
}

// Ended by a signal (the runner sends it on READY), or by exit(3) in a task.
int scenario_list_held_signal() { return scenario_list_held(flush_task); }
int scenario_list_held_exit() { return scenario_list_held(task_exit3); }

/* ------------------------------------------------------------------------ */
/* Ends that meet                                                            */
/* ------------------------------------------------------------------------ */

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// A task asks the main thread for the end with SIGTERM and calls exit at
// once: one of the two ends the system, with its status, and the log is
// flushed (the main thread once stopped the task that owned the end).
void term_then_exit(void *) {
    OSTimeDly(2);
    write_exit_log();
    syscall(SYS_tkill, hMainThread, SIGTERM);
    std::exit(3);
}

int scenario_exit_term_race() {
    CHECK(open_exit_log(), "cannot open exit.log in ORVALK_TEST_DIR");
    return run_with(term_then_exit);
}

// exit() from a handler of the ending task's own, while its end waits for
// the probe of the list's lock (held by an ended task): the end is done
// whole first.
void exit_5(int) { std::exit(5); }

void exit_with_timer(void *) {
    OSTimeDly(2);
    write_exit_log();
    signal(SIGWINCH, exit_5);
    sigevent sev{};
    sev.sigev_notify = SIGEV_THREAD_ID;
    sev.sigev_signo = SIGWINCH;
    sev._sigev_un._tid = static_cast<int>(syscall(SYS_gettid));
    timer_t tm;
    CHECK(timer_create(CLOCK_MONOTONIC, &sev, &tm) == 0, "timer_create failed");
    itimerspec its{};
    its.it_value.tv_nsec = 40000000L; // within the probe's 100 ms
    timer_settime(tm, 0, &its, nullptr);
    std::exit(4);
}

int scenario_exit_nested() {
    CHECK(open_exit_log(), "cannot open exit.log in ORVALK_TEST_DIR");
    return run_beside_list_holder(exit_with_timer);
}

// Host threads of the main thread's group: one holds a stream for 300 ms,
// the other is inside fflush(NULL) behind it, holding the list's lock, when
// a task exits. The lock must not be reset under it: its own fopen after
// the flush, and everyone's, must still work.
FILE *g_slow;
std::atomic<int> g_go{0}, g_flushed{0}, g_checked{0}, g_host_fopen{0};

void *stream_holder(void *) {
    while (g_go.load() == 0) {
        sleep_ms(1);
    }
    flockfile(g_slow);
    sleep_ms(300);
    funlockfile(g_slow);
    return nullptr;
}

void *flusher(void *) {
    while (g_go.load() == 0) {
        sleep_ms(1);
    }
    sleep_ms(10);
    std::fflush(nullptr);
    g_flushed.store(1);
    while (g_checked.load() == 0) {
        sleep_ms(1);
    }
    std::fclose(std::fopen("/dev/null", "r"));
    g_host_fopen.store(1);
    return nullptr;
}

// Registered after OSInit, so it runs first among the exit handlers.
void check_host_fopen() {
    for (int i = 0; i < 1000 && g_flushed.load() == 0; ++i) {
        sleep_ms(1);
    }
    std::fclose(std::fopen("/dev/null", "r"));
    g_checked.store(1);
    for (int i = 0; i < 300 && g_host_fopen.load() == 0; ++i) {
        sleep_ms(1);
    }
    out(g_host_fopen.load() != 0 ? "HOST FOPEN OK\n" : "HOST FOPEN STUCK\n");
}

void exit_behind_flush(void *) {
    OSTimeDly(1);
    write_exit_log();
    g_go.store(1);
    OSTimeDly(4); // the flusher holds the list's lock by now
    std::exit(3);
}

int scenario_list_live() {
    g_slow = std::fopen("/dev/null", "w");
    CHECK(g_slow != nullptr && open_exit_log(), "cannot open the files");
    pthread_t a, b;
    pthread_create(&a, nullptr, stream_holder, nullptr);
    pthread_create(&b, nullptr, flusher, nullptr);
    return run_with_late_handler(check_host_fopen, exit_behind_flush);
}

// kill -9 from outside 50 ms into an exit, while the probe of the list's
// lock waits: nothing may be left behind.
std::atomic<int> g_exiting{0};

void *killer(void *) {
    while (g_exiting.load() == 0) {
        sleep_ms(1);
    }
    sleep_ms(50);
    kill(getpid(), SIGKILL);
    return nullptr;
}

void exit_then_killed(void *) {
    OSTimeDly(2);
    g_exiting.store(1);
    std::exit(3);
}

int scenario_kill9_in_exit() {
    pthread_t k;
    pthread_create(&k, nullptr, killer, nullptr);
    return run_beside_list_holder(exit_then_killed);
}

// A host thread that a task started calls exit while the task runs on: the
// task is held for good before the exit handlers run.
std::atomic<long> g_task_count{0};

void *host_exit(void *) {
    sleep_ms(100);
    std::exit(3);
}

void counting_task(void *) {
    pthread_t th;
    pthread_create(&th, nullptr, host_exit, nullptr);
    for (;;) {
        g_task_count.fetch_add(1);
    }
}

// Registered after OSInit, so it runs first among the exit handlers.
void check_no_task_runs() {
    long before = g_task_count.load();
    sleep_ms(50);
    out(g_task_count.load() != before ? "A TASK RAN IN THE EXIT HANDLERS\n" : "NO TASK RAN\n");
}

int scenario_exit_host_thread() { return run_with_late_handler(check_no_task_runs, counting_task); }

// A fault whose fatal hook (the console's terminal restore) takes a while,
// and an exit from a host thread meanwhile: the fatal end goes on, whole.
std::atomic<int> g_in_fatal_hook{0};

void slow_fatal_hook() {
    g_in_fatal_hook.store(1);
    sleep_ms(300);
    out("FATAL HOOK DONE\n");
}

void *exit_during_fatal(void *) {
    while (g_in_fatal_hook.load() == 0) {
        sleep_ms(1);
    }
    std::exit(5);
}

void faulting_task(void *) {
    OSTimeDly(3);
    volatile int *p = nullptr;
    *p = 1;
}

int scenario_exit_in_fatal() {
    pthread_t th;
    pthread_create(&th, nullptr, exit_during_fatal, nullptr);
    OSInit();
    OSPortSetFatalHook(slow_fatal_hook);
    spawn(faulting_task, 10);
    spawn(forever, 11);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* kill -9, a closed standard output                                         */
/* ------------------------------------------------------------------------ */

void spin(void *) {
    for (;;) {
    }
}

void ready_task(void *) {
    out("READY\n");
    for (;;) {
        OSTimeDly(1);
    }
}

// SIGQUIT taken in a wait that opens it, the task keeping it blocked
// otherwise: the handler returns to a mask that blocks it, and the end by
// that signal must still come.
void task_quit_waited(void *) {
    sigset_t quit, open;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &quit, &open);
    sigdelset(&open, SIGQUIT);
    out("READY\n");
    syscall(SYS_tkill, syscall(SYS_gettid), SIGQUIT); // pending until the wait
    sigsuspend(&open);
    out("STILL RUNNING\n");
    forever(nullptr);
}

int run_quit_waited() { return run_with(task_quit_waited); }

int scenario_kill9() {
    OSInit();
    spawn(ready_task, 10);
    spawn(forever, 11);
    spawn(spin, 50); // a thread that would spin on if left behind
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* fork: a child that exits leaves the parent system alone                   */
/* ------------------------------------------------------------------------ */

void fork_task(void *) {
    OSTimeDly(2);
    pid_t pid = fork();
    if (pid == 0) {
        std::exit(7); // runs the inherited exit handlers: none may touch the parent
    }
    CHECK(pid > 0, "fork: %s", strerror(errno));
    int st = 0;
    CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 7, "the child's status %#x", st);
    INT32U t0 = OSTimeGet();
    double ms0 = now_ms();
    OSTimeDly(10);
    CHECK(OSTimeGet() - t0 >= 10u && now_ms() - ms0 < 1000.0, "the parent stopped ticking after the child's exit");
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(hScheduleThread));
    CHECK(access(path, F_OK) == 0, "the schedule thread is gone after the child's exit");
    pass();
}

// No task busy in the allocator here: fork() takes the allocator's locks,
// and a task held while it owns one would hold the forking task up for ever
// (the rule for library locks shared by tasks, docs/linux-port.md).
int scenario_fork() {
    OSInit();
    spawn(fork_task, 10);
    spawn(forever, 11);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* reuse: control blocks reused 1000 times leave no zombie, wait no tick     */
/* ------------------------------------------------------------------------ */

void short_lived(void *) { OSTaskDel(OS_PRIO_SELF); }

// Ended children of this process not yet collected.
int zombies() {
    int n = 0, me = static_cast<int>(getpid());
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
        size_t len = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[len] = 0;
        const char *rp = std::strrchr(buf, ')');
        char state = 0;
        int ppid = 0;
        if (rp != nullptr && std::sscanf(rp + 2, "%c %d", &state, &ppid) == 2 && state == 'Z' && ppid == me) {
            ++n;
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    return n;
}

void reuse_task(void *) {
    constexpr int kCycles = 1000;
    double t0 = now_ms();
    for (int i = 0; i < kCycles; ++i) {
        INT8U err = OSTaskCreate(short_lived, nullptr, &g_stacks[5][kStkWords - 1], 5);
        CHECK(err == OS_ERR_NONE, "cycle %d: create error %u", i, err);
    }
    double took = now_ms() - t0;
    // Waiting for a tick per reuse would take 16 s and more.
    CHECK(took < 8000.0, "%d create/delete cycles took %.0f ms", kCycles, took);
    OSTimeDly(2);
    int z = zombies();
    CHECK(z <= 2, "%d ended threads left uncollected", z);
    pass();
}

int scenario_reuse() {
    OSInit();
    spawn(reuse_task, 10);
    OSStart();
    return 0;
}

int run_exit0() { return run_with(task_exit0); }
int run_pthread_exit() { return run_with(task_pthread_exit); }
int run_sigpipe() { return run_with(task_sigpipe); }
int run_sigxfsz() { return run_with(task_sigxfsz); }
int run_rtsig() { return run_with(task_rtsig); }
int run_ready() { return run_with(ready_task); }

// Output that only the exit's flush writes: standard output is a pipe (fully
// buffered), and nothing flushes it before the end.
void buffered_ready_task(void *) {
    std::printf("a line that only the exit's flush writes\n");
    out("READY\n");
    for (;;) {
        OSTimeDly(1);
    }
}

int run_buffered_ready() { return run_with(buffered_ready_task); }

// A task that prints to standard output without pause: when the end comes
// it is most likely held, and then ended, inside printf with the stream's
// lock, which the exit's flushes of stdout (the iostreams' among them) take.
void printer(void *) {
    for (unsigned long i = 0;; ++i) {
        std::printf("printing line %lu of a task that never pauses\n", i);
    }
}

// Registered after OSInit, so it runs before the port's exit handler.
void after_init_handler() { std::printf("AFTER INIT HANDLER\n"); }

int scenario_flush_held() {
    open_logs();
    OSInit();
    std::atexit(after_init_handler);
    spawn(flush_task, 10);
    spawn(printer, 20);
    OSStart();
    return 0;
}

// Runs 300 ms past READY and passes: a signal sent meanwhile that the
// program was started with ignored must leave it running.
void ready_then_pass(void *) {
    out("READY\n");
    OSTimeDly(15);
    pass();
}

int run_ready_then_pass() { return run_with(ready_then_pass); }

// exec in a task is refused (it would replace that task's thread alone); a
// fork() or vfork() child may exec.
int child_status(pid_t pid) {
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Each form of exec in a task, with /bin/true.
struct ExecForm {
    const char *name;
    int (*call)();
};
char g_true_path[] = "/bin/true", g_true_name[] = "true";
char *g_true_argv[] = {g_true_name, nullptr};
char *g_no_env[] = {nullptr};
const ExecForm kExecForms[] = {
    {"execl", [] { return execl(g_true_path, g_true_name, static_cast<char *>(nullptr)); }},
    {"execlp", [] { return execlp(g_true_name, g_true_name, static_cast<char *>(nullptr)); }},
    {"execle", [] { return execle(g_true_path, g_true_name, static_cast<char *>(nullptr), g_no_env); }},
    {"execv", [] { return execv(g_true_path, g_true_argv); }},
    {"execvp", [] { return execvp(g_true_name, g_true_argv); }},
    {"execve", [] { return execve(g_true_path, g_true_argv, g_no_env); }},
    {"execvpe", [] { return execvpe(g_true_name, g_true_argv, g_no_env); }},
    {"fexecve", [] {
         int fd = open(g_true_path, O_RDONLY | O_CLOEXEC);
         int rc = fexecve(fd, g_true_argv, g_no_env);
         int e = errno;
         close(fd);
         errno = e;
         return rc;
     }},
};

void exec_task(void *) {
    for (const ExecForm &f : kExecForms) {
        errno = 0;
        int rc = f.call();
        CHECK(rc == -1 && errno == EPERM, "%s in a task: %d (%s)", f.name, rc, strerror(errno));
    }
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", "exit 5", static_cast<char *>(nullptr));
        _exit(127);
    }
    CHECK(child_status(pid) == 5, "exec in a fork() child did not run");
    pid = vfork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", "exit 6", static_cast<char *>(nullptr));
        _exit(127);
    }
    CHECK(child_status(pid) == 6, "exec in a vfork() child did not run");
    pass();
}

int run_exec() { return run_with(exec_task); }

// Two tasks call exit: the lower one first, with a million exit handlers so
// that it spends a long while inside exit, much of it holding the library's
// lock of the handler list; the higher one at its next tick, when it then
// waits for that lock. The system must still end, in bounded time.
std::atomic<int> g_first_exiting{0};
void no_op_handler() {}

void first_exit(void *) {
    for (int i = 0; i < 1000000; ++i) {
        std::atexit(no_op_handler);
    }
    out("READY\n");
    g_first_exiting.store(1);
    std::exit(3);
}

void second_exit(void *) {
    while (g_first_exiting.load() == 0) {
        OSTimeDly(1);
    }
    std::exit(3);
}

int scenario_exit_two() {
    OSInit();
    spawn(second_exit, 10);
    spawn(first_exit, 20);
    OSStart();
    return 0;
}

// The same with the first end made by errx() or another of the library's
// calls that end a program through its own exit: err, verr, verrx, error.
enum class EndCall { Errx,
                     Err,
                     Verr,
                     Verrx,
                     Error };
EndCall g_end_call = EndCall::Errx;

[[noreturn]] void end_through_va(int status, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (g_end_call == EndCall::Verr) {
        verr(status, fmt, ap);
    }
    verrx(status, fmt, ap);
}

void first_errx(void *) {
    for (int i = 0; i < 1000000; ++i) {
        std::atexit(no_op_handler);
    }
    out("READY\n");
    g_first_exiting.store(1);
    switch (g_end_call) {
    case EndCall::Errx:
        errx(3, "first exit");
    case EndCall::Err:
        err(3, "first exit");
    case EndCall::Verr:
    case EndCall::Verrx:
        end_through_va(3, "first exit");
    case EndCall::Error:
        error(3, 0, "first exit");
    }
    fail("the end call returned");
}

int err_two(EndCall how) {
    g_end_call = how;
    OSInit();
    spawn(second_exit, 10);
    spawn(first_errx, 20);
    OSStart();
    return 0;
}

int scenario_err_two() { return err_two(EndCall::Errx); }
int scenario_err_two_err() { return err_two(EndCall::Err); }
int scenario_err_two_verr() { return err_two(EndCall::Verr); }
int scenario_err_two_verrx() { return err_two(EndCall::Verrx); }
int scenario_err_two_error() { return err_two(EndCall::Error); }

// A task's exit while the interrupt thread asks it for the processor (a host
// thread raises a line without pause): the end stops that thread in the
// middle of its request, and the exit handler, which frees what the task
// allocated, must still run to its end.
constexpr int kExitBlocks = 20000;
void *g_exit_blocks[kExitBlocks];

void free_exit_blocks() {
    for (void *b : g_exit_blocks) {
        std::free(b);
    }
    out("FREED\n");
}

void quiet_line() {}

void *raise_lines(void *) {
    for (;;) {
        OSPortRaiseLine(2);
        usleep(100);
    }
}

void allocating_exit(void *) {
    for (int i = 0; i < kExitBlocks; ++i) {
        g_exit_blocks[i] = std::malloc(64u + static_cast<unsigned>(i % 300));
    }
    std::atexit(free_exit_blocks);
    PC_IntVectSet(2, quiet_line);
    out("READY\n");
    OSTimeDly(3);
    std::exit(3);
}

int scenario_exit_frees() {
    pthread_t th;
    CHECK(pthread_create(&th, nullptr, raise_lines, nullptr) == 0, "host thread");
    OSInit();
    spawn(allocating_exit, 12);
    OSStart();
    return 0;
}

} // namespace

const Scenario kEndScenarios[] = {
    {"task_exit0", run_exit0},
    {"task_pthread_exit", run_pthread_exit},
    {"task_sigpipe", run_sigpipe},
    {"task_sigxfsz", run_sigxfsz},
    {"task_rtsig", run_rtsig},
    {"exit3", scenario_exit3},
    {"flush", scenario_flush},
    {"kill9", scenario_kill9},
    {"fork", scenario_fork},
    {"reuse", scenario_reuse},
    {"ready", run_ready},
    {"quit_waited", run_quit_waited},
    {"buffered_ready", run_buffered_ready},
    {"flush_held", scenario_flush_held},
    {"list_held_signal", scenario_list_held_signal},
    {"list_held_exit", scenario_list_held_exit},
    {"exit_two", scenario_exit_two},
    {"err_two", scenario_err_two},
    {"err_two_err", scenario_err_two_err},
    {"err_two_verr", scenario_err_two_verr},
    {"err_two_verrx", scenario_err_two_verrx},
    {"err_two_error", scenario_err_two_error},
    {"exit_term_race", scenario_exit_term_race},
    {"exit_nested", scenario_exit_nested},
    {"list_live", scenario_list_live},
    {"kill9_in_exit", scenario_kill9_in_exit},
    {"exit_host_thread", scenario_exit_host_thread},
    {"exit_in_fatal", scenario_exit_in_fatal},
    {"exec", run_exec},
    {"ready_then_pass", run_ready_then_pass},
    {"exit_hang", scenario_exit_hang},
    {"cont", scenario_cont},
    {"thread_init", scenario_thread_init},
    {"exit_frees", scenario_exit_frees},
    {nullptr, nullptr},
};
