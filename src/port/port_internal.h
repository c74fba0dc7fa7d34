/*
 * port_internal.h - what the files of the Linux port share. Not installed,
 * not for applications: the port's public face is os_cpu.h.
 *
 * The port is split by concern (how it works as a whole is written once, in
 * docs/linux-port.md, "Principle of operation"):
 *   os_cpu_c.cpp      the port's named entry points: interrupt flag, lock,
 *                     trace, start-up, the schedule thread, the interrupt
 *                     thread and the tick
 *   port_handover.cpp who owns the simulated processor, and how it is handed
 *                     over
 *   port_passes.cpp   the schedule and interrupt threads' passes
 *   port_startup.cpp  the start-up steps and the main thread after OSStart
 *   port_sys.cpp      system-call helpers: futex waits, signals, output
 *   port_threads.cpp  thread records, stacks, library descriptors, clone()
 *   port_end.cpp      how the system ends: the watcher of ended threads, the
 *                     end at exit, fork children
 *   port_fault.cpp    the fatal signals' handler and what its line says
 *   port_exit.cpp     exit, err and error
 *   port_refused.cpp  exec and credential changes, refused in the running system
 *   port_sanitizer.cpp the sanitizers told about the port's stacks, threads
 *   port_locks.cpp    library locks an ended task kept
 *   port_mask.cpp     a thread's signal mask in critical sections
 *   port_replaced.*   the table of replaced C library functions, the one look-up
 *   port_restart.cpp  the blocking calls a stop cuts short, made again
 *   port_streams.cpp  the receives and writes a stop returns early, finished
 *   port_alloc.cpp    the allocator's calls in a task, never held halfway
 *   port_keys.cpp     the terminal's keys and the group's ends, kept from tasks
 *   port_tick.cpp     the clock tick, counted from the clock
 *   port_point.cpp    OSSimPoint, empty on this port
 *
 * One rule for failing system calls: a call without which the system cannot
 * go on ends it through die() with one line; the calls whose failure the port
 * ignores by design (signals sent to a thread that is gone, affinity and nice
 * values, the semaphore set) say so where they are made.
 */
#ifndef ORVALK_PORT_INTERNAL_H
#define ORVALK_PORT_INTERNAL_H

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "os_cpu.h"
#include "port_replaced.h"

// The checked build of the port (ORVALK_PORT_CHECK=1: the target
// orvalk_port_checked, which the port's stress tests run) asserts the
// hand-over protocol's invariants where each step relies on them; a failed
// one ends the system with "Orvalk FATAL: port check failed: <what> in the
// <thread>". The plain port compiles them out, the condition unevaluated.
#ifndef ORVALK_PORT_CHECK
#define ORVALK_PORT_CHECK 0
#endif
#if ORVALK_PORT_CHECK
#define PORT_CHECK(cond, what) ((cond) ? static_cast<void>(0) : die("port check failed: ", what))
#else
#define PORT_CHECK(cond, what) static_cast<void>(sizeof(cond))
#endif

namespace os_cpu_impl {

// Ends the whole system with one line on standard error; the process ends
// as by SIGABRT. Callable from any thread, also from a signal handler
// (port_end.cpp).
[[noreturn]] void die(const char *what, const char *detail);

/* ------------------------------------------------------------------------ */
/* Thread records                                                            */
/* ------------------------------------------------------------------------ */

constexpr int kNone = -1;
constexpr int kTaskSlots = static_cast<int>(OS_MAX_TASKS + OS_N_SYS_TASKS);
constexpr int kMainId = kTaskSlots;
constexpr int kScheduleId = kTaskSlots + 1;
constexpr int kInterruptId = kTaskSlots + 2;
constexpr int kThreadCount = kTaskSlots + 3;

enum class Kind : int { Main, Schedule, Interrupt, Task };

// One record per thread of the system. Task records are indexed like OSTCBTbl
// and reused when a control block is reused; their stacks and library
// descriptors are allocated once.
struct PortThread {
    std::atomic<int> tid{0};        // Linux id; 0 before the thread exists
    std::atomic<int> ctid{0};       // cleared by the kernel when the thread ends
    std::atomic<int> run{0};        // futex word: 1 = may execute
    std::atomic<int> parked{0};     // blocked on run (a release must wake it)
    std::atomic<int> busy{0};       // in a critical section: never stopped there
    std::atomic<int> stopped{0};    // held by a stop signal (a release continues it)
    std::atomic<int> ending{0};     // the port ends this thread: its end is expected
    std::atomic<int> reaped{0};     // futex word: the watcher has collected its end
    std::atomic<unsigned> stops{0}; // stop signals the port has sent it
    int id = kNone;
    Kind kind = Kind::Task;
    INT8U prio = 0u;                 // the task's own priority at creation
    std::atomic<bool> pinned{false}; // affinity set to processor 0 alone
    OS_TASK_FN fn = nullptr;
    void *arg = nullptr;
    bool masked = false; // the port has the critical set blocked in its mask
    bool kept = false; // switched away waiting: the mask stays blocked for the wait's next section
    unsigned char *guard_lo = nullptr; // guard region, then the stack
    unsigned char *stack_lo = nullptr;
    unsigned char *alt_lo = nullptr;
    pthread_t helper{};
    bool has_helper = false;
    bool named = false;                       // the thread has taken a task name
    INT8U shown_name[OS_TASK_NAME_SIZE] = {}; // the task name it was taken from
};

extern PortThread g_threads[kThreadCount];
// The calling thread's record; null in a thread that is not the system's.
extern thread_local PortThread *tl_self;

/* ------------------------------------------------------------------------ */
/* Shared state                                                              */
/* ------------------------------------------------------------------------ */

extern std::atomic<int> g_active;             // the task that may execute, or kNone
extern std::atomic<int> g_switch_pending;     // a switch waits for the schedule pass
extern std::atomic<int> g_started;            // the main thread has handed over
extern std::atomic<int> g_stopping;           // the system is ending
extern std::atomic<int> g_forked;             // this process is a fork() child
extern std::atomic<unsigned> g_pending_lines; // one bit per line, bit 8: no line
extern std::atomic<int> g_inited;             // OSInit has set the port up
extern PortThread *g_cur;                     // thread of OSTCBCur once multitasking runs
extern bool g_hold_by_signal;                 // holds through the handler (a debugger)
extern int g_hold_signal;                     // the "give up the processor" request
extern int g_main_pid;                        // process id of the main thread's group
extern sigset_t g_critical_set;               // interruptSignalSet plus the hold signal
extern sigset_t g_quiet_set;                  // what a service or new thread keeps blocked
extern sigset_t g_task_mask;                  // a task's mask outside critical sections
extern cpu_set_t g_cpu0;
extern std::atomic<void (*)(void)> g_fatal_hook;

/* ------------------------------------------------------------------------ */
/* Small system helpers (port_sys.cpp)                                       */
/* ------------------------------------------------------------------------ */

// The timeout of the futex and signal-wait system calls in the kernel's own
// layout, two longs on both targets: the C library's struct timespec has a
// 64-bit tv_sec on i386 in a program built with _TIME_BITS=64, which these
// calls would misread as no time at all.
struct KernelTimeout {
    long tv_sec;
    long tv_nsec;
};

int sys_gettid();
// The calling thread's name, by the system call itself: a sanitizer's
// wrapper of prctl looks the caller up among the threads it knows, and a
// thread made with clone is not one of them.
inline void set_thread_name(const char *name) { syscall(SYS_prctl, PR_SET_NAME, name, 0L, 0L, 0L); }
int sys_tkill(int tid, int sig);
void futex_wait(std::atomic<int> *a, int expected);
void futex_wake(std::atomic<int> *a, int n);
// Async-signal-safe output: one write of a formatted line. A closed pipe on
// fd raises no SIGPIPE in the caller.
void say(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void safe_perror(const char *what);
bool futex_wait_for(std::atomic<int> *a, int expected, long ms);
// The same on a word the kernel clears and wakes as a shared futex (a
// thread's ctid word when it ends).
bool futex_wait_shared_for(std::atomic<int> *a, int expected, long ms);
bool in_interrupt_thread();
bool in_service_thread();
[[noreturn]] void park_forever();
double monotonic_ms();

/* ------------------------------------------------------------------------ */
/* Handing the processor over (port_handover.cpp)                            */
/* ------------------------------------------------------------------------ */

void service_lock();
bool service_lock_for(long ms);
void service_unlock();
// The calling thread holds the service lock: kept and defined in the
// checked build only, for its checks.
bool holds_service_lock();
void park(PortThread *self);
void park_begin(PortThread *self);
// The processor is nobody's: wakes the service thread waiting for that.
void give_up_cpu();
void park_wait(PortThread *self);
void release(PortThread *t);
bool acquire_cpu(long ms = -1);
void leave_busy(PortThread *self);
void wait_until_owner(PortThread *self);
void freeze_tasks();
void restop_held_tasks();
// A SIGCONT from outside, taken by the main thread: the schedule thread
// stops the held tasks again at its next request.
void note_outside_continue();
bool take_outside_continue();
void hold_handler(int sig);
PortThread *home();
PortThread *thread_of(const OS_TCB *ptcb);
PortThread *find_thread(int tid);

/* ------------------------------------------------------------------------ */
/* The service threads' passes (port_passes.cpp)                             */
/* ------------------------------------------------------------------------ */

// The schedule thread's pass: the pending switch carried out, or the
// processor given back. pre: service lock held, processor taken.
void schedule_pass(unsigned tid);
// The interrupt thread's pass: take the processor, service the pending
// lines, give it back unless a switch is now due.
void interrupt_pass(unsigned tid);
void give_back();

/* ------------------------------------------------------------------------ */
/* Start-up (port_startup.cpp)                                               */
/* ------------------------------------------------------------------------ */

// Whether tasks are held through the hold signal's handler (a debugger traced
// the program from its start, or ORVALK_HOLD=signal).
bool hold_by_signal();
void set_up_signals();
void start_service_threads();
void raise_service_threads();
void install_end_handlers();
// The interrupt key's end, once: the end's line, then exit(status).
void end_once(int status);
// The main thread's loop after OSStart.
void watch_for_outside_continues();

/* ------------------------------------------------------------------------ */
/* Signal masks (port_mask.cpp)                                              */
/* ------------------------------------------------------------------------ */

inline bool held_by_stops(const PortThread *self) {
    return self != nullptr && self->kind == Kind::Task && !g_hold_by_signal;
}

// What a critical section blocks: a task held by stop signals the interrupt
// signals alone, every other thread the hold signal too (port_mask.cpp).
inline const sigset_t *critical_set_of(const PortThread *self) {
    return held_by_stops(self) ? &interruptSignalSet : &g_critical_set;
}

// The system call itself: the library's pthread_sigmask would check the set
// for its own signals, which the port's sets never hold.
inline void change_mask(int how, const sigset_t *set) {
    syscall(SYS_rt_sigprocmask, how, set, nullptr, NSIG / 8);
}

// The calling thread's mask, read by the system call, blocks all of set.
inline bool mask_blocks(const sigset_t *set) {
    sigset_t now;
    sigemptyset(&now);
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &now, NSIG / 8);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(set, sig) == 1 && sigismember(&now, sig) != 1) {
            return false;
        }
    }
    return true;
}

// A critical section's mask changes in the calling thread (self may be null
// before OSInit). Inline: they are half of every critical section's cost.
inline void block_critical(PortThread *self) {
    if (self != nullptr && self->kept) {
        // Still blocked since the leave after its switch (port_mask.cpp).
        self->kept = false;
        PORT_CHECK(mask_blocks(critical_set_of(self)), "a kept mask found unblocked");
        return;
    }
    change_mask(SIG_BLOCK, critical_set_of(self));
    if (self != nullptr) {
        self->masked = true;
    }
}

inline void unblock_critical(PortThread *self) {
    change_mask(SIG_UNBLOCK, critical_set_of(self));
    if (self != nullptr) {
        self->masked = false;
        self->kept = false;
    }
}

// OSEnableInterruptFlag in a task back from a switch, the flag found at 1:
// the mask it had before the switch, and busy no more.
void leave_after_switch(PortThread *self);
// OSCtxSw, before the task gives the processor up: a task that waits keeps
// its mask blocked until the wait's next critical section (kept).
void note_waiting(PortThread *self);

/* ------------------------------------------------------------------------ */
/* The terminal's keys in tasks (port_keys.cpp)                              */
/* ------------------------------------------------------------------------ */

void keys_init();
// In a task as it starts: the key set blocked for good.
void block_keys();
void open_keys_in_child();
bool is_key(int sig);
const posix_spawnattr_t *spawn_attr_for_task(const posix_spawnattr_t *attr, posix_spawnattr_t *own);
// The key set open in a task for the length of a call that spawns a child
// inside the library.
struct KeysOpen {
    KeysOpen();
    ~KeysOpen();
    KeysOpen(const KeysOpen &) = delete;
    KeysOpen &operator=(const KeysOpen &) = delete;
    bool open;
};
pid_t kill_target(pid_t pid, int sig);
// fork()'s handlers: the caller is marked busy while fork holds the arena locks.
void alloc_fork_prepare();
void alloc_fork_parent();
void alloc_fork_child();

/* ------------------------------------------------------------------------ */
/* The clock tick (port_tick.cpp)                                            */
/* ------------------------------------------------------------------------ */

// The interval timer is about to start: periods are counted from now.
void tick_clock_start();
// The timer's signal has come: a long gap since the last one drops the
// periods the tick's path was held for.
void tick_alarm();
// The interrupt thread's test before a pass: something to service, line 0
// only while the clock owes a tick.
bool lines_pending();
// Line 0 is taken: true if the clock owes a tick, which is counted served.
bool take_tick();

/* ------------------------------------------------------------------------ */
/* Threads (port_threads.cpp)                                                */
/* ------------------------------------------------------------------------ */

// Execution stack of every port thread. The peak measured on the port's own
// stress test (library formatting, localtime, malloc, a signal frame) stays
// well below these; see docs/linux-port.md for the figures. x86_64 uses twice
// the 32-bit size: pointers and the saved vector state of a signal frame are
// larger there.
#if defined(__x86_64__)
constexpr size_t kStackSize = 64u * 1024u;
#else
constexpr size_t kStackSize = 32u * 1024u;
#endif
// Below each stack: a region that faults on access, larger than any frame
// the port's own code or a task's few large locals would skip in one step.
constexpr size_t kGuardSize = 256u * 1024u;
constexpr unsigned char kStackPaint = 0xA5u;

void init_records(int main_tid);
void allocate_stacks(PortThread &t);
void create_helpers();
int start_thread(PortThread &t);
void set_alt_stack(PortThread &t);
void run_task(PortThread *t);
// Copies the control block's task name (or "task-<prio>") into buf.
void task_label(const PortThread &t, char *buf, size_t n);
void follow_task_name(PortThread *t);

/* ------------------------------------------------------------------------ */
/* Faults and ending (port_end.cpp)                                          */
/* ------------------------------------------------------------------------ */

void install_fatal_handlers();
// Only the first fatal end goes on: a later caller parks for good.
void claim_fatal(const char *what, const char *detail);
// Collects the port threads that have ended, so that none is left a zombie.
void reap_ended_threads();
// The calling thread group ends by fatal signal sig's default action: the
// watcher then ends the main group by the same signal.
void note_fault_group(int sig);
// port_fault.cpp: a signal's name, a thread's description for the fatal
// line (kWhoSize holds the longest, a task's with its name).
constexpr size_t kWhoSize = 48u + OS_TASK_NAME_SIZE;
const char *signal_name(int sig, char *buf, size_t n);
void describe_thread(const PortThread *t, int tid, char *buf, size_t n);
// port_fault.cpp: the fault's address and function for the fatal line (", in
// f+0x1c (pc 0x...)"), and a backtrace below it; prepared at start-up.
void prepare_fault_reports();
void describe_fault(int sig, const siginfo_t *si, const void *ctx, char *buf, size_t n);
void write_backtrace(const void *ctx);
// port_sanitizer.cpp: the address and leak sanitizers told about the port's
// stacks and threads; each does nothing in a program built without them.
void sanitizer_stack_reused(void *lo, size_t size);
void sanitizer_stack_made(void *lo, size_t size);
void sanitizer_thread_started(void *lo, size_t size);
void sanitizer_ignore_allocations(bool ignore); // the leak checker's, this thread's
bool sanitizer_leak_check();                    // false: no leak checker in the program
// port_end.cpp: an exit in a port thread has the watcher run the leak check.
void leak_check_in_main_group();
void start_watcher();
// Ends every port thread but the caller and waits (bounded) until each has
// been collected. The main thread is left alone.
void end_other_threads(int self_tid);
// Ends the thread of record t (a task whose control block is reused) and
// waits until it has been collected.
void end_thread(PortThread &t);
void register_exit_handler();
// The end of the system has one owner, the first thread that asks: true if
// that is the caller (now or before). Any other waits to be ended.
bool claim_end();
bool is_end_owner();
// The body of OSStopThreads: in the end's owner, once, ends every port
// thread but the caller's group. False when another thread owns the end.
bool end_at_exit();
// Starts fn on stack as a short-lived helper of the end: every signal
// blocked, the caller's thread descriptor, a child of the main thread
// whoever starts it (the watcher collects it). ctid, when given, is set now
// and cleared by the kernel once the helper has ended. Returns its id or -1.
int start_end_helper(int (*fn)(void *), unsigned char *stack, size_t size, std::atomic<int> *ctid);

/* ------------------------------------------------------------------------ */
/* Library locks an ended task kept (port_locks.cpp)                         */
/* ------------------------------------------------------------------------ */

// Once every other port thread has ended: the locks the exit needs that an
// ended task may have kept are made usable again where that is safe.
void free_library_locks();
// The watchdog's end: the probe of free_library_locks, if still waiting,
// ends too.
void end_lock_probe();
// The process ends with code 2 s from now, whatever still runs (the first
// call counts).
void start_end_watchdog(int code);
void register_fork_handlers();
// A kernel service called from a thread the port does not know.
[[noreturn]] void foreign_call();

/* ------------------------------------------------------------------------ */
/* The C library functions the port replaces (port_replaced.h, .cpp)          */
/* ------------------------------------------------------------------------ */

enum class Need : int { Always, IfPresent, Own };

// One index per row of the table.
enum Replaced : int {
#define ORVALK_INDEX(name, need) kReplaced_##name,
    ORVALK_REPLACED(ORVALK_INDEX)
#undef ORVALK_INDEX
        kReplacedCount
};

// The library's own function behind row r: found when the program starts
// (and again at OSInit), so that no replacement looks a symbol up in a
// signal handler or a vfork() child; one still missing is looked up at its
// first call. Null only where need is not Always and the library lacks it.
void *library_function(Replaced r, bool needed);
const char *replaced_name(Replaced r);
// Every row looked up once: at start and at OSInit.
void look_up_replaced();

// This thread is looking a function up: the look-up itself may call a
// replaced function (port_alloc.cpp serves its allocations apart).
inline thread_local bool tl_looking_up = false;

template <typename F> F library_as(Replaced r) {
    void *sym = library_function(r, true);
    F fn;
    std::memcpy(&fn, &sym, sizeof fn);
    return fn;
}

// In the replacement of name: real, the library's own name.
#define ORVALK_NEXT(name) const auto real = library_as<decltype(&::name)>(kReplaced_##name)

} // namespace os_cpu_impl

#endif // ORVALK_PORT_INTERNAL_H
