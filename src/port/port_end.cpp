/*
 * port_end.cpp - how the system ends: fatal faults, threads that end behind
 * the port's back, the end at exit, fork children. The fatal signals'
 * handler is in port_fault.cpp, exit itself in port_exit.cpp.
 *
 * Rules (docs/linux-port.md has the why):
 *  - A fault the port detects (die) writes one line, runs the fatal hook,
 *    ends every port thread and then ends the process as SIGABRT would, so a
 *    parent sees a plain program's crash.
 *  - A fatal signal in any thread ends every other port thread first, then
 *    writes one line (the thread, the faulting address, the function) and a
 *    short backtrace (port_fault.cpp), and runs the fatal hook. Then the
 *    thread's own thread group takes the signal's default action: where the
 *    system writes core files, the core holds that thread with its registers
 *    at the fault (a core holds one thread group only; the memory, every
 *    task's stack with it, is shared). For a thread outside the main
 *    thread's group the watcher then ends the main group by the same signal,
 *    with its own core switched off (it would take the same file name).
 *  - Every port thread is a child of the main thread; the watcher (a thread
 *    of the main thread's group) collects each one that ends. One that ends
 *    without the port having ended it (_exit or pthread_exit in a task, a
 *    signal whose default action ends a process) ends the system with a line
 *    naming it: exit status 1 for an end with status 0, else the thread's own
 *    status or signal.
 *  - exit(n) from any thread (err and error too) ends the system with
 *    status n. The end has one owner, the first thread that calls exit or
 *    takes an end request (a later caller waits to be ended, a later request
 *    does nothing). It ends the port threads before any exit handler runs
 *    and frees the library locks a task may have kept (port_locks.cpp);
 *    then the exit handlers and the stream flushes run, and the process
 *    ends. When the caller is a port thread (a thread group of its
 *    own), the watcher ends the main thread's group with the same status
 *    once that thread's exit is done. A watchdog ends the process 2 s after
 *    exit began if a handler hangs.
 *  - kill -9 of the program: every port thread asked for SIGKILL when the
 *    main thread dies.
 *  - A fork() child is a plain single-threaded program: the port's exit
 *    handler does nothing there and its signal handlers are reset.
 */
#include <dlfcn.h>
#include <err.h>
#include <error.h>
#include <grp.h>
#include <linux/futex.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "os_rec.h"
#include "port_internal.h"

namespace os_cpu_impl {

namespace {

std::atomic<int> g_fatal{0};       // a fatal end is under way
std::atomic<int> g_end_tid{0};     // the thread that owns the end (0: none yet)
std::atomic<int> g_end_group{0};   // its thread group
std::atomic<int> g_exiting_tid{0}; // a port thread outside the main group is in exit()
std::atomic<int> g_exit_code{0};
std::atomic<int> g_fault_group{0}; // a thread group that ends by a fatal signal's default action
std::atomic<int> g_fault_signal{0};

constexpr long kEndWaitMs = 2000;

// Before OSInit (a look-up that fails at start) the process is the main
// group alone: its id is not known yet, and a kill of 0 would reach the
// whole process group.
bool in_main_group() {
    return g_main_pid == 0 || static_cast<int>(syscall(SYS_getpid)) == g_main_pid;
}

// Room for the longest description: a task's, with its name.
constexpr size_t kWhoSize = 48u + OS_TASK_NAME_SIZE;

// The kernel clears ctid when a thread ends and wakes it as a shared futex.
void wait_ctid_clear(PortThread &t, double end) {
    int c;
    while ((c = t.ctid.load()) != 0) {
        double left = end - monotonic_ms();
        if (left <= 0.0) {
            return;
        }
        futex_wait_shared_for(&t.ctid, c, static_cast<long>(left) + 1);
    }
}

// Ends the process as signal sig would (0: with exit status code). Called
// once every port thread but the caller has been ended.
[[noreturn]] void end_process(int sig, int code) {
    if (sig == 0) {
        if (in_main_group()) {
            _exit(code);
        }
        sig = SIGKILL;
    }
    signal(sig, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    if (in_main_group()) {
        pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
        syscall(SYS_tgkill, static_cast<int>(syscall(SYS_getpid)), sys_gettid(), sig);
    } else {
        kill(g_main_pid, sig); // this thread then ends with the main thread
        struct timespec ts {
            1, 0
        };
        nanosleep(&ts, nullptr);
        kill(g_main_pid, SIGKILL);
    }
    _exit(128 + sig);
}

} // namespace

// Collects the port threads that have ended (for at most 200 ms while some
// are still on their way out), so that none is left to init or to the
// parent as a zombie when the main group ends. Only the main thread's group
// can: the port threads are its children.
void reap_ended_threads() {
    if (!in_main_group()) {
        return;
    }
    double end = monotonic_ms() + 200.0;
    for (;;) {
        siginfo_t si{};
        if (syscall(SYS_waitid, P_ALL, 0, &si, WEXITED | __WCLONE | WNOHANG, nullptr) != 0) {
            return; // none left
        }
        if (si.si_pid == 0) {
            if (monotonic_ms() > end) {
                return;
            }
            struct timespec ts {
                0, 1000000L
            };
            nanosleep(&ts, nullptr);
        }
    }
}

namespace {

// The common end of every fatal path, after its line has been written.
[[noreturn]] void end_fatally(int sig, int code) {
    g_stopping.store(1);
    void (*hook)(void) = g_fatal_hook.load();
    if (hook != nullptr) {
        hook();
    }
    end_other_threads(sys_gettid());
    reap_ended_threads();
    (void)OSRecFlush(); // alone now: the recording is written as far as it went
    end_process(sig, code);
}

} // namespace

// Only the first fatal end goes on: a later one parks. In a fork child the
// line is written and the child ends.
void claim_fatal(const char *what, const char *detail) {
    if (g_forked.load() != 0) {
        say(2, "Orvalk FATAL: %s%s in a child process made by fork()\n", what, detail);
        _exit(127);
    }
    if (g_fatal.exchange(1) != 0) {
        park_forever(); // another thread is already ending the system
    }
}

namespace {

[[noreturn]] void die_with(int sig, const char *what, const char *detail) {
    claim_fatal(what, detail);
    int self = sys_gettid();
    char who[kWhoSize];
    describe_thread(find_thread(self), self, who, sizeof who);
    say(2, "Orvalk FATAL: %s%s in the %s\n", what, detail, who);
    end_fatally(sig, 0);
}

} // namespace

void note_fault_group(int sig) {
    g_fault_signal.store(sig);
    if (!in_main_group()) {
        g_fault_group.store(static_cast<int>(syscall(SYS_getpid)));
    }
}

namespace {

// The thread group that took a fatal signal has ended by its default action:
// the main group follows, by the same signal, without a core file of its own.
[[noreturn]] void follow_fatal_group() {
    struct rlimit none {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &none);
    reap_ended_threads();
    end_process(g_fault_signal.load(), 0);
}

/* ------------------------------------------------------------------------ */
/* The watcher                                                               */
/* ------------------------------------------------------------------------ */

// A port thread ended that the port did not end: say which and how, end the
// system the same way.
[[noreturn]] void unexpected_end(PortThread &t, int code, int status) {
    if (g_fatal.exchange(1) != 0) {
        park_forever();
    }
    char who[kWhoSize], sig[32], cause[64];
    describe_thread(&t, t.tid.load(), who, sizeof who);
    bool by_signal = code == CLD_KILLED || code == CLD_DUMPED;
    if (by_signal) {
        std::snprintf(cause, sizeof cause, "killed by %s", signal_name(status, sig, sizeof sig));
    } else {
        std::snprintf(cause, sizeof cause, "ended with status %d", status);
    }
    say(2, "Orvalk FATAL: the %s ended outside the port: %s\n", who, cause);
    end_fatally(by_signal ? status : 0, by_signal ? 0 : (status != 0 ? status : 1));
}

void thread_ended(const siginfo_t &si) {
    int pid = si.si_pid;
    if (pid == g_fault_group.load()) {
        follow_fatal_group();
    }
    if (pid == g_exiting_tid.load()) {
        // exit() ran to its end in a port thread: the process ends with it.
        reap_ended_threads();
        end_process(si.si_code == CLD_EXITED ? 0 : si.si_status, si.si_status);
    }
    PortThread *t = find_thread(pid);
    if (t == nullptr) {
        return;
    }
    bool expected = t->ending.load() != 0 || g_stopping.load() != 0;
    t->reaped.store(1);
    futex_wake(&t->reaped, INT32_MAX);
    if (!expected) {
        unexpected_end(*t, si.si_code, si.si_status);
    }
}

// The watcher ends the process once this monotonic time (ms) has passed,
// 0: no deadline. It serves as the watchdog of the ends of the system: a
// timer would belong to the thread group that set it, and an end may begin
// in any of them.
std::atomic<long long> g_end_deadline{0};

void wait_for_thread_end() {
    siginfo_t si{};
    if (syscall(SYS_waitid, P_ALL, 0, &si, WEXITED | __WCLONE, nullptr) == 0) {
        thread_ended(si);
    } else if (errno == ECHILD) {
        struct timespec ts {
            0, 10000000L
        };
        nanosleep(&ts, nullptr); // no port thread right now
    }
}

// A task's thread group that owns the end (the task, or a host thread it
// started) may have been stopped by a switch decided before the end began:
// it must go on (a SIGCONT to a group not stopped does nothing).
void continue_end_owner() {
    int group = g_end_group.load();
    const PortThread *t = group > 0 ? find_thread(group) : nullptr;
    if (t != nullptr && t->kind == Kind::Task) {
        sys_tkill(group, SIGCONT);
    }
}

// 1: a port thread in exit() asks the watcher for the leak check, 2: done.
std::atomic<int> g_leak_check{0};

// Stops the threads of the main group (the ones the checker knows) from
// within it; on leaks the checker ends the process with its own status.
void serve_leak_check() {
    if (g_leak_check.load() != 1) {
        return;
    }
    (void)sanitizer_leak_check();
    g_end_deadline.store(static_cast<long long>(monotonic_ms()) + kEndWaitMs);
    g_leak_check.store(2);
    futex_wake(&g_leak_check, INT32_MAX);
}

// With a deadline: collect without blocking, look at the clock every 10 ms.
void watch_deadline(long long deadline) {
    serve_leak_check();
    siginfo_t si{};
    if (syscall(SYS_waitid, P_ALL, 0, &si, WEXITED | __WCLONE | WNOHANG, nullptr) == 0 &&
        si.si_pid != 0) {
        thread_ended(si);
        return;
    }
    continue_end_owner();
    if (static_cast<long long>(monotonic_ms()) >= deadline) {
        say(2, "Orvalk: the exit handlers did not finish within 2 s\n");
        end_lock_probe();
        end_other_threads(sys_gettid()); // the thread in exit() too, so that it can be collected
        reap_ended_threads();
        _exit(g_exit_code.load());
    }
    struct timespec ts {
        0, 10000000L
    };
    nanosleep(&ts, nullptr);
}

void *watcher_main(void *) {
    prctl(PR_SET_NAME, "orvalk-watch", 0, 0, 0);
    for (;;) {
        long long deadline = g_end_deadline.load();
        if (deadline == 0) {
            wait_for_thread_end();
        } else {
            watch_deadline(deadline);
        }
    }
}

/* ------------------------------------------------------------------------ */
/* Exit and fork                                                             */
/* ------------------------------------------------------------------------ */

void exit_handler(int status, void *) {
    g_exit_code.store(status & 0xff);
    OSStopThreads();
}

// The child is a plain program: the port's handlers are reset, the
// application's own stay as a fork gives them.
void fork_child() {
    alloc_fork_child();
    g_forked.store(1);
    tl_self = nullptr;
    for (int sig : {SIGINT, SIGTSTP, SIGHUP, SIGTERM, SIGALRM, SIGSEGV, SIGBUS, SIGILL, SIGFPE,
                    SIGABRT, SIGTRAP, SIGSYS, SIGQUIT}) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) {
            signal(sig, SIG_DFL); // one the program was started with ignored stays so
        }
    }
    signal(g_hold_signal, SIG_DFL);
    for (int i = 0; i < 8; ++i) {
        signal(hInterruptEvent[i], SIG_DFL);
    }
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Entry points for the rest of the port                                     */
/* ------------------------------------------------------------------------ */

[[noreturn]] void die(const char *what, const char *detail) { die_with(SIGABRT, what, detail); }

[[noreturn]] void foreign_call() {
    if (g_forked.load() != 0) {
        say(2, "Orvalk FATAL: kernel service called in a child process made by fork()\n");
        _exit(127);
    }
    die("kernel service called", " from a thread that is not the system's");
}

void start_watcher() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64u * 1024u);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    int rc = pthread_create(&th, &attr, watcher_main, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        die("cannot create", " the port's watcher thread");
    }
}

void end_other_threads(int self_tid) {
    g_stopping.store(1);
    // The caller's own thread group too is left alone: a host thread started
    // by a task must live to end the process.
    int own_group = static_cast<int>(syscall(SYS_getpid));
    for (int i = 0; i < kThreadCount; ++i) {
        PortThread &t = g_threads[i];
        int tid = t.tid.load();
        if (i != kMainId && tid > 0 && tid != self_tid && tid != own_group && t.ctid.load() != 0) {
            t.ending.store(1);
            sys_tkill(tid, SIGKILL); // fails only for a thread already gone
        }
    }
    double end = monotonic_ms() + static_cast<double>(kEndWaitMs);
    for (int i = 0; i < kThreadCount; ++i) {
        int tid = g_threads[i].tid.load();
        if (i != kMainId && tid != self_tid && tid != own_group) {
            wait_ctid_clear(g_threads[i], end);
        }
    }
}

void end_thread(PortThread &t) {
    int tid = t.tid.load();
    if (tid <= 0 || t.reaped.load() != 0) {
        return;
    }
    t.ending.store(1);
    sys_tkill(tid, SIGKILL);
    double end = monotonic_ms() + static_cast<double>(kEndWaitMs);
    while (t.reaped.load() == 0) {
        double left = end - monotonic_ms();
        if (left <= 0.0) {
            die("cannot end", " the thread of a deleted task");
        }
        futex_wait_for(&t.reaped, 0, static_cast<long>(left) + 1);
    }
}

void register_exit_handler() { on_exit(exit_handler, nullptr); }

namespace {

alignas(16) unsigned char g_kick_stack[16384];
std::atomic<int> g_end_done{0}; // the end at exit has run, or runs

int kick_entry(void *) {
    syscall(SYS_exit, 0);
    return 0;
}

// The watcher blocks until a child ends: a child of the main thread that
// ends at once makes it look at its deadline.
void kick_watcher() {
    (void)start_end_helper(kick_entry, g_kick_stack, sizeof g_kick_stack, nullptr);
}

// A host thread a task started owns the end: the task, of the same thread
// group, cannot be ended without it; the hold signal parks it for good.
void hold_own_task() {
    int group = static_cast<int>(syscall(SYS_getpid));
    const PortThread *t = find_thread(group);
    if (t != nullptr && t->kind == Kind::Task && group != sys_gettid()) {
        sys_tkill(group, g_hold_signal);
    }
}

// While the end runs, the signals of other threads and of the outside wait:
// an exit() from a handler would find the end under way and go into the
// library's exit half-way through it. Faults still end the system.
void block_all_but_faults(sigset_t *old) {
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) {
        sigdelset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, old);
}

} // namespace

int start_end_helper(int (*fn)(void *), unsigned char *stack, size_t size, std::atomic<int> *ctid) {
    int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND;
    if (!in_main_group()) {
        flags |= CLONE_PARENT;
    }
    if (ctid != nullptr) {
        flags |= CLONE_CHILD_CLEARTID;
        ctid->store(1);
    }
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int tid =
        clone(fn, stack + size, flags, nullptr, nullptr, nullptr, reinterpret_cast<int *>(ctid));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (tid <= 0 && ctid != nullptr) {
        ctid->store(0);
    }
    return tid;
}

bool claim_end() {
    if (g_fatal.load() != 0) {
        return false; // a fatal end is under way: it ends everything
    }
    int self = sys_gettid();
    int owner = 0;
    if (g_end_tid.compare_exchange_strong(owner, self)) {
        g_end_group.store(static_cast<int>(syscall(SYS_getpid)));
        return true;
    }
    return owner == self;
}

// Called by the exit handler that runs just before the leak checker's: in
// the main group the checker's own handler can stop every thread it knows;
// in a port thread's group the watcher runs the check (the watchdog's
// deadline, set when exit began, keeps the watcher looking), and this
// thread waits for it.
void leak_check_in_main_group() {
    if (in_main_group() || g_forked.load() != 0 || g_end_deadline.load() == 0) {
        return;
    }
    g_leak_check.store(1);
    while (g_leak_check.load() != 2) {
        futex_wait_for(&g_leak_check, 1, 100);
    }
}

bool is_end_owner() {
    int owner = g_end_tid.load();
    return owner != 0 && owner == sys_gettid();
}

void start_end_watchdog(int code) {
    long long deadline = static_cast<long long>(monotonic_ms()) + kEndWaitMs;
    long long none = 0;
    if (g_end_deadline.compare_exchange_strong(none, deadline)) {
        g_exit_code.store(code);
        kick_watcher();
    }
}

namespace {} // namespace

// A task is marked busy while fork holds the allocator's locks.
void register_fork_handlers() { pthread_atfork(alloc_fork_prepare, alloc_fork_parent, fork_child); }

// The body of OSStopThreads: runs once, in the thread that owns the end.
bool end_at_exit() {
    if (g_forked.load() != 0) {
        return true;
    }
    if (!claim_end()) {
        return false;
    }
    if (g_end_done.exchange(1) != 0) {
        return true;
    }
    sigset_t old;
    block_all_but_faults(&old);
    g_stopping.store(1);
    signal(SIGPIPE, SIG_IGN); // a closed standard output must not cut the end short
    start_end_watchdog(g_exit_code.load());
    end_other_threads(sys_gettid());
    hold_own_task();
    free_library_locks();
    reap_ended_threads();
    if (!in_main_group()) {
        // The watcher ends the main group once this thread group has ended.
        g_exiting_tid.store(static_cast<int>(syscall(SYS_getpid)));
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return true;
}

} // namespace os_cpu_impl
