// port_scenario - integration scenarios on the real Linux port, one per
// process: `port_scenario <name>`. Each ends through exit (and so through the
// kill of the main thread) after one "PASS <name>" line, or writes a
// "FAIL <name>: ..." line; port_runner judges the output.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvalk.h"
#include "os_cpu.h"
#include "scenario.h"

namespace {

// Run-order log, written inside critical sections.
char g_log[512];
void note(const char *s) {
    OSDisableInterruptFlag();
    std::strncat(g_log, s, sizeof g_log - std::strlen(g_log) - 1);
    OSEnableInterruptFlag();
}

std::atomic<int> g_ran_any{0};
// What the switch hook saw last: the ids of OSTCBCur and OSTCBHighRdy.
std::atomic<int> g_hook_cur{-1}, g_hook_next{-1};
// Times of the first clock ticks (tick hook), and of the call of OSStart.
constexpr int kTicksTimed = 11;
std::atomic<int> g_ticks_seen{0};
std::atomic<int> g_ticks_total{0};
double g_tick_ms[kTicksTimed];
double g_start_ms = 0.0;

/* ------------------------------------------------------------------------ */
/* basic: first switch, posts, delays and timeouts, library state, deletion  */
/* ------------------------------------------------------------------------ */

OS_EVENT *g_sem;
OS_EVENT *g_sem2;
std::atomic<int> g_b_runs{0};
std::atomic<int> g_c_state{0};
std::atomic<int> g_f_ran{0};

void basic_h(void *) {
    INT8U err;
    check_cur(5);
    note("H0 ");
    OSSemPend(g_sem, 0, &err);
    check_cur(5);
    note("H1 ");
    errno = ERANGE; // A's errno must not change
    OSSemPend(g_sem, 0, &err);
    for (;;) {
        OSTimeDly(1000);
    }
}

void basic_b(void *) {
    g_ran_any = 1;
    for (;;) {
        check_cur(20);
        g_b_runs.fetch_add(1);
        OSTimeDly(1);
    }
}

void basic_c(void *) {
    // The C library in a task thread of its own: formatting, output,
    // localtime, malloc, errno.
    errno = EDOM;
    char *p = static_cast<char *>(std::malloc(1000));
    CHECK(p != nullptr, "malloc in a task");
    std::snprintf(p, 1000, "%.3f %s %d", 2.5, "x", 42);
    CHECK(std::strcmp(p, "2.500 x 42") == 0, "snprintf in a task: %s", p);
    std::printf("task C formats %s\n", p);
    std::fflush(stdout);
    std::free(p);
    time_t t = 86400 * 365;
    struct tm *lt = localtime(&t);
    CHECK(lt != nullptr && lt->tm_year >= 70, "localtime in a task");
    OSTimeDly(2);
    CHECK(errno == EDOM, "errno of task C changed across a switch (%d)", errno);
    g_c_state = 1;
    OSTaskDel(OS_PRIO_SELF);
}

void basic_d(void *) {
    OSTaskDel(OS_PRIO_SELF);
    fail("a task ran on after deleting itself");
}

void basic_e(void *) {
    OSTimeDly(1000);
    fail("a deleted task ran again");
}

void basic_f(void *) {
    check_cur(40);
    g_f_ran = 1;
    // In a control block whose task was deleted inside a switch, computing
    // without a kernel call: held for the tick like any task.
    int t0 = g_ticks_total.load();
    double m0 = now_ms();
    while (now_ms() - m0 < 60.0) {
    }
    CHECK(g_ticks_total.load() - t0 >= 2, "no tick while a task in a reused control block computed 60 ms");
    g_f_ran = 2;
    for (;;) {
        OSTimeDly(1000);
    }
}

void basic_a(void *) {
    g_ran_any = 1;
    check_cur(10);
    // The first switch stopped nothing and continued exactly this task.
    CHECK(g_hook_calls.load() == 1, "switch hook ran %d times before the first task", g_hook_calls.load());
    CHECK(taskLog[0] == 10 && taskLog[1] == 0, "taskLog after the first switch: %u %u", taskLog[0], taskLog[1]);
    CHECK(taskSuspended[10] == 0 && taskSuspended[20] == 1 && taskSuspended[OS_TASK_IDLE_PRIO] == 1,
          "taskSuspended after the first switch: %d %d %d", taskSuspended[10], taskSuspended[20],
          taskSuspended[OS_TASK_IDLE_PRIO]);
    CHECK(g_b_runs.load() == 0, "task 20 ran before task 10 blocked");

    // A post readies a higher-priority waiter, which runs at once.
    g_sem = OSSemCreate(0);
    g_sem2 = OSSemCreate(0);
    errno = EDOM;
    spawn(basic_h, 5);
    note("A1 ");
    OSSemPost(g_sem);
    note("A2 ");
    CHECK(std::strcmp(g_log, "H0 A1 H1 A2 ") == 0, "run order: %s", g_log);
    CHECK(errno == EDOM, "errno changed by another task (%d)", errno);
    CHECK(taskSuspended[5] == 1 && taskSuspended[10] == 0, "taskSuspended after a switch back");

    // Delays and pend timeouts last their number of 20 ms ticks.
    double t0 = now_ms();
    INT32U k0 = OSTimeGet();
    OSTimeDly(10);
    double dt = now_ms() - t0;
    INT32U dk = OSTimeGet() - k0;
    CHECK(dt > 170.0 && dt < 300.0, "OSTimeDly(10) took %.1f ms", dt);
    CHECK(dk >= 10u && dk <= 11u, "OSTimeDly(10) took %u ticks", dk);
    CHECK(g_b_runs.load() > 0, "the lower task never ran while task 10 waited");
    INT8U err;
    t0 = now_ms();
    OSSemPend(g_sem2, 5, &err);
    dt = now_ms() - t0;
    CHECK(err == OS_ERR_TIMEOUT, "pend with timeout: error %u", err);
    CHECK(dt > 75.0 && dt < 180.0, "a 5-tick pend timeout took %.1f ms", dt);

    // A task created from a task uses the library on its own thread.
    spawn(basic_c, 30);
    OSTimeDly(10);
    CHECK(g_c_state.load() == 1, "task C did not finish");
    unsigned peak = OSPortThreadStackPeak(hTaskThread[30]);
    CHECK(peak > 0u && peak < OSPortThreadStackSize(), "stack peak of task C: %u", peak);
    out("STACKPEAK library-task=%u of %u\n", peak, OSPortThreadStackSize());

    // Deletion: by itself and by another task; a new task in a reused block.
    INT32S d_thread = 0;
    spawn(basic_d, 40);
    d_thread = hTaskThread[40];
    spawn(basic_e, 41);
    OSTimeDly(2);
    CHECK(OSTaskDel(41) == OS_ERR_NONE, "deleting task 41");
    spawn(basic_f, 40);
    OSTimeDly(6);
    CHECK(g_f_ran.load() == 2, "a task created in a reused control block did not run (%d)", g_f_ran.load());
    CHECK(hTaskThread[40] != d_thread, "the new task at 40 has the old thread id");
    pass();
}

int scenario_basic() {
    OSInit();
    spawn(basic_a, 10);
    spawn(basic_b, 20);
    timespec ts{0, 50000000};
    nanosleep(&ts, nullptr);
    CHECK(g_ran_any.load() == 0, "task code ran before OSStart");
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* irq: lines 1..7, handlers between OSIntEnter and OSIntExit, a post from   */
/* a handler, an interrupt held off by a critical section                    */
/* ------------------------------------------------------------------------ */

std::atomic<int> g_isr_hits[8];
std::atomic<int> g_isr_nesting[8];
std::atomic<int> g_h_ran{0};
OS_EVENT *g_isr_sem;

template <int L>
void isr_line() {
    g_isr_nesting[L] = OSIntNesting;
    g_isr_hits[L].fetch_add(1);
    if (L == 3) {
        OSSemPost(g_isr_sem);
    }
}

// The signal of each line as the port's plan fixes it, not as the port's own
// table says: a wrong table is then caught by the handler not running.
int line_signal(int line) {
    return line == 0 ? SIGUSR1 : line == 1 ? SIGUSR2
                                           : __libc_current_sigrtmin() + 10 + line;
}

void raise_line(int line) { syscall(SYS_tkill, hInterruptThread, line_signal(line)); }

void irq_h(void *) {
    INT8U err;
    for (;;) {
        OSSemPend(g_isr_sem, 0, &err);
        check_cur(5);
        g_h_ran.fetch_add(1);
    }
}

void irq_a(void *) {
    check_cur(10);
    // Defaults after start-up; line 0 and line 8 cannot be changed.
    for (int i = 1; i < 8; ++i) {
        CHECK(PC_IntVectGet(static_cast<INT8U>(i)) == reinterpret_cast<void *>(OSDummyISR),
              "line %d does not start with OSDummyISR", i);
    }
    PC_IntVectSet(0, isr_line<0>);
    PC_IntVectSet(8, isr_line<0>);
    CHECK(PC_IntVectGet(0) == reinterpret_cast<void *>(OSTimeTick), "line 0 is not OSTimeTick");
    CHECK(PC_IntVectGet(8) == nullptr, "line 8 is not null");
    CHECK(OSPortVersion() == 320u, "OSPortVersion");

    // Line 1 with the default handler writes its message.
    raise_line(1);
    OSTimeDly(2);

    PC_IntVectSet(1, isr_line<1>);
    PC_IntVectSet(2, isr_line<2>);
    PC_IntVectSet(3, isr_line<3>);
    PC_IntVectSet(4, isr_line<4>);
    PC_IntVectSet(5, isr_line<5>);
    PC_IntVectSet(6, isr_line<6>);
    PC_IntVectSet(7, isr_line<7>);
    for (int i = 1; i < 8; ++i) {
        int before = g_isr_hits[i].load();
        raise_line(i);
        OSTimeDly(2);
        CHECK(g_isr_hits[i].load() == before + 1, "line %d: handler ran %d times", i, g_isr_hits[i].load() - before);
        CHECK(g_isr_nesting[i].load() == 1, "line %d: handler ran with OSIntNesting %d", i, g_isr_nesting[i].load());
    }

    // A post from a handler readies a higher task that runs when the
    // interrupt ends, pre-empting this task in plain code.
    int h0 = g_h_ran.load();
    raise_line(3);
    double t0 = now_ms();
    while (g_h_ran.load() == h0 && now_ms() - t0 < 500.0) {
    }
    CHECK(g_h_ran.load() == h0 + 1, "the task readied by a handler did not pre-empt");
    CHECK(now_ms() - t0 < 100.0, "pre-emption by a handler's post took %.1f ms", now_ms() - t0);

    // An interrupt is held off while the flag is 0, the task runs meanwhile,
    // and the interrupt is serviced the moment the flag is back at 1.
    int before = g_isr_hits[4].load();
    OSDisableInterruptFlag();
    raise_line(4);
    t0 = now_ms();
    long spins = 0;
    while (now_ms() - t0 < 30.0) {
        ++spins;
    }
    int during = g_isr_hits[4].load() - before;
    OSEnableInterruptFlag();
    int after = g_isr_hits[4].load() - before;
    CHECK(during == 0, "an interrupt was serviced inside a critical section");
    CHECK(spins > 1000, "the task did not run inside its critical section");
    CHECK(after == 1, "the held-off interrupt was not serviced when the flag returned to 1 (%d)", after);

    // The tick goes on: 20 ticks in about 400 ms.
    INT32U k0 = OSTimeGet();
    t0 = now_ms();
    while (now_ms() - t0 < 400.0) {
        OSTimeDly(1);
    }
    INT32U dk = OSTimeGet() - k0;
    CHECK(dk >= 18u && dk <= 22u, "%u ticks in 400 ms", dk);
    pass();
}

int scenario_irq() {
    OSInit();
    g_isr_sem = OSSemCreate(0);
    spawn(irq_a, 10);
    spawn(irq_h, 5);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* inherit: a raise to the inheritance priority and back on the real port    */
/* ------------------------------------------------------------------------ */

OS_EVENT *g_mutex;
std::atomic<int> g_high_got{0};

void inherit_high(void *) {
    INT8U err;
    check_cur(10);
    OSMutexPend(g_mutex, 0, &err); // the owner, priority 20, is raised to 9
    check_cur(10);
    CHECK(err == OS_ERR_NONE, "pend on the mutex: %u", err);
    CHECK(OSPrioCur == 10 && OSTCBCur->OSTCBPrio == 10, "the new owner runs at %u", OSTCBCur->OSTCBPrio);
    g_high_got = 1;
    OSMutexPost(g_mutex);
    // Second round: the pend times out while the owner is raised.
    OSTimeDly(3);
    OSMutexPend(g_mutex, 2, &err);
    CHECK(err == OS_ERR_TIMEOUT, "second pend: %u", err);
    g_high_got = 2;
    for (;;) {
        OSTimeDly(1000);
    }
}

void inherit_low(void *) {
    INT8U err;
    g_mutex = OSMutexCreate(9, &err);
    CHECK(err == OS_ERR_NONE, "OSMutexCreate: %u", err);
    OSMutexPend(g_mutex, 0, &err);
    CHECK(err == OS_ERR_NONE, "owner pend: %u", err);
    spawn(inherit_high, 10); // runs at once and blocks on the mutex
    check_cur(20);
    CHECK(OSTCBCur->OSTCBPrio == 9 && OSPrioCur == 9, "the owner was not raised to 9 (%u, cur %u)",
          OSTCBCur->OSTCBPrio, OSPrioCur);
    CHECK(OSTCBPrioTbl[9] == OSTCBCur, "OSTCBPrioTbl[9] does not name the raised owner");
    OSMutexPost(g_mutex); // hands over to 10, which runs at once
    check_cur(20);
    CHECK(g_high_got.load() == 1, "the waiter did not run after the post");
    CHECK(OSTCBCur->OSTCBPrio == 20, "the owner is back at %u, not 20", OSTCBCur->OSTCBPrio);

    // Raised, the waiter times out, the post lowers the owner without
    // scheduling: OSPrioCur is then a priority no thread was made for, and
    // the next scheduling point is a switch from this task to itself.
    OSMutexPend(g_mutex, 0, &err);
    OSTimeDly(10); // task 10 pends, raises this task, then times out
    CHECK(g_high_got.load() == 2, "the waiter did not time out");
    CHECK(OSTCBCur->OSTCBPrio == 9, "the owner is not raised (%u)", OSTCBCur->OSTCBPrio);
    OSMutexPost(g_mutex);
    CHECK(OSTCBCur->OSTCBPrio == 20, "the owner was not lowered");
    OSSchedLock();
    OSSchedUnlock(); // a switch to itself
    check_cur(20);
    CHECK(OSPrioCur == 20, "OSPrioCur after the switch to itself: %u", OSPrioCur);
    OSTimeDly(1);
    check_cur(20);
    pass();
}

int scenario_inherit() {
    OSInit();
    spawn(inherit_low, 20);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* kernel: a few kernel behaviours in real time                              */
/* ------------------------------------------------------------------------ */

std::atomic<int> g_k_high{0};

void kernel_high(void *) {
    for (;;) {
        g_k_high.fetch_add(1);
        OSTaskSuspend(OS_PRIO_SELF);
    }
}

void kernel_a(void *) {
    check_cur(10);
    double t0 = now_ms();
    CHECK(OSTimeDlyHMSM(0, 0, 0, 500) == OS_ERR_NONE, "OSTimeDlyHMSM");
    double dt = now_ms() - t0;
    CHECK(dt > 470.0 && dt < 600.0, "OSTimeDlyHMSM(500 ms) took %.1f ms", dt);

    spawn(kernel_high, 5); // runs at once and suspends itself
    CHECK(g_k_high.load() == 1, "the created task did not run at once");
    CHECK(OSTaskResume(5) == OS_ERR_NONE, "resume");
    CHECK(g_k_high.load() == 2, "the resumed task did not run at once");

    // The scheduler locked: the tick goes on, no switch happens until unlock.
    OSSchedLock();
    OSTaskResume(5);
    INT32U k0 = OSTimeGet();
    t0 = now_ms();
    while (now_ms() - t0 < 100.0) {
    }
    CHECK(OSTimeGet() - k0 >= 3u, "the tick stopped while the scheduler was locked");
    CHECK(g_k_high.load() == 2, "a switch happened under the scheduler lock");
    OSSchedUnlock();
    CHECK(g_k_high.load() == 3, "unlock did not switch to the resumed task");
    pass();
}

// A few switches of each kind and no timing: what the traced build runs.
void switches_a(void *) {
    spawn(kernel_high, 5); // a switch to it and back (it suspends itself)
    CHECK(OSTaskResume(5) == OS_ERR_NONE && g_k_high.load() == 2, "resume");
    OSTimeDly(3); // the idle task, then a switch at the end of a tick
    check_cur(10);
    pass();
}

int scenario_switches() {
    OSInit();
    spawn(switches_a, 10);
    OSStart();
    return 0;
}

int scenario_kernel() {
    OSInit();
    spawn(kernel_a, 10);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* sigtstp, sigint, overflow, abort                                          */
/* ------------------------------------------------------------------------ */

void tstp_task(void *) {
    out("READY\n");
    OSTimeDly(25); // the runner sends SIGTSTP meanwhile; the system goes on
    check_cur(12);
    pass();
}

void int_victim(void *) {
    for (;;) {
        OSTimeDly(1000);
    }
}

void int_task(void *) {
    spawn(int_victim, 30);
    OSTimeDly(1);
    OSTaskDel(30); // its thread stays held; exit must end it too
    out("READY\n");
    for (;;) {
        OSTimeDly(1);
    }
}

int g_depth_sink;
int recurse(int n) {
    volatile char buf[1024];
    buf[0] = static_cast<char>(n);
    g_depth_sink += buf[0];
    return n > 1000000 ? 0 : recurse(n + 1) + buf[0];
}

void fatal_hook() { out("FATAL HOOK RAN\n"); }

void overflow_task(void *) {
    out("READY\n");
    OSTimeDly(1);
    g_depth_sink = recurse(0);
    fail("the overflow did not end the system");
}

// Named, so that the fatal line shows the task's name beside its priority.
void abort_task(void *) {
    INT8U err;
    char name[] = "Aborter";
    OSTaskNameSet(OS_PRIO_SELF, reinterpret_cast<INT8U *>(name), &err);
    OSTimeDly(1);
    std::abort();
}

void spinner(void *) {
    for (;;) {
        OSTimeDly(1);
    }
}

int scenario_single(OS_TASK_FN fn) {
    OSInit();
    OSPortSetFatalHook(fatal_hook);
    spawn(fn, 12);
    spawn(spinner, 20);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* plan: the signal plan, the start-up state, masks, timer, semaphore set    */
/* ------------------------------------------------------------------------ */

constexpr key_t kSemKey = 1;

// Every signal number is in set exactly when it is in want.
void check_set(const sigset_t &set, const int *want, int n, const char *what) {
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        bool wanted = false;
        for (int i = 0; i < n; ++i) {
            wanted = wanted || want[i] == sig;
        }
        CHECK((sigismember(&set, sig) == 1) == wanted, "%s: signal %d is %s", what, sig,
              wanted ? "missing" : "a member");
    }
}

void *handler_of(int sig) {
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    void *p = nullptr;
    std::memcpy(&p, &sa.sa_handler, sizeof p);
    return p;
}

template <typename F>
void *fn_ptr(F *f) {
    void *p = nullptr;
    std::memcpy(&p, &f, sizeof p);
    return p;
}

int sem_value() { return semctl(criticalSection, 0, GETVAL); }

bool pinned_to_0(int tid) {
    cpu_set_t s;
    CPU_ZERO(&s);
    return sched_getaffinity(tid, sizeof s, &s) == 0 && CPU_COUNT(&s) == 1 && CPU_ISSET(0, &s);
}

// The interrupt signals blocked in the calling thread, read with the system
// call itself.
int blocked_lines() {
    sigset_t m;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &m, NSIG / 8);
    int n = 0;
    for (int i = 0; i < 8; ++i) {
        n += sigismember(&m, line_signal(i)) == 1 ? 1 : 0;
    }
    return n + (sigismember(&m, SIGCONT) == 1 ? 1 : 0);
}

std::atomic<int> g_plan_isr_runs{0}, g_plan_isr_nesting{0}, g_plan_isr_flag_in{-1}, g_plan_isr_same{0};
std::atomic<int> g_plan_b_saw{0};
OS_EVENT *g_plan_sem;

// A handler's critical section toggles the flag and leaves the interrupt
// thread's mask as it was.
void plan_isr() {
    g_plan_isr_nesting = OSIntNesting;
    sigset_t before, inside, after;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    OSDisableInterruptFlag();
    g_plan_isr_flag_in = virtualInterruptFlag;
    pthread_sigmask(SIG_BLOCK, nullptr, &inside);
    OSEnableInterruptFlag();
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    bool same = true;
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        same = same && sigismember(&before, sig) == sigismember(&inside, sig) &&
               sigismember(&before, sig) == sigismember(&after, sig);
    }
    g_plan_isr_same = same && virtualInterruptFlag == 1u ? 1 : 0;
    g_plan_isr_runs.fetch_add(1);
}

void plan_b(void *) {
    INT8U err;
    OSSemPend(g_plan_sem, 0, &err);
    // The hook ran while OSTCBCur still named the outgoing task 10.
    CHECK(g_hook_cur.load() == 10 && g_hook_next.load() == 5, "switch hook saw %d -> %d, not 10 -> 5",
          g_hook_cur.load(), g_hook_next.load());
    CHECK(taskSuspended[10] == 1 && taskSuspended[5] == 0, "taskSuspended after 10 -> 5: %d %d",
          taskSuspended[10], taskSuspended[5]);
    CHECK(taskLog[0] == 5 && taskLog[1] == 10, "taskLog after 10 -> 5: %u %u", taskLog[0], taskLog[1]);
    g_plan_b_saw = 1;
    OSSemPend(g_plan_sem, 0, &err);
}

void plan_a(void *) {
    check_cur(10);
    // The timer: installed by OSStartHighRdy, its first expiry 20 ms after
    // the start and a 20 ms period. (The timer belongs to the main thread's
    // process, so it is seen through the ticks, not read from here.)
    CHECK(handler_of(SIGALRM) == fn_ptr(OSTimeTickCallback), "SIGALRM is not handled by OSTimeTickCallback");
    OSTimeDly(11);
    CHECK(g_ticks_seen.load() >= 11, "%d ticks", g_ticks_seen.load());
    double first = g_tick_ms[0] - g_start_ms;
    double period = (g_tick_ms[10] - g_tick_ms[0]) / 10.0;
    CHECK(first >= 18.0 && first < 120.0, "first tick %.1f ms after OSStart", first);
    CHECK(period > 17.0 && period < 25.0, "ticks %.2f ms apart", period);

    // Back from a switch (the delay), the task found the flag at 1 when it
    // left OS_Sched's critical section, and that leave gave it back the mask
    // it had before.
    CHECK(blocked_lines() == 0, "back from a switch, %d of 9 interrupt signals blocked",
          blocked_lines());

    // A task's critical section blocks every interrupt signal in its own
    // mask; disables do not count; an enable with the flag at 1 changes no
    // mask.
    OSDisableInterruptFlag();
    OSDisableInterruptFlag();
    int inside = blocked_lines();
    BOOLEAN flag_inside = virtualInterruptFlag;
    OSEnableInterruptFlag();
    int after = blocked_lines();
    CHECK(flag_inside == 0u && inside == 9, "inside two disables: flag %u, %d of 9 signals blocked",
          flag_inside, inside);
    CHECK(virtualInterruptFlag == 1u && after == 0, "after one enable: flag %u, %d signals blocked",
          virtualInterruptFlag, after);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, line_signal(2));
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
    OSEnableInterruptFlag();
    CHECK(virtualInterruptFlag == 1u && blocked_lines() == 1, "an enable at flag 1 changed the mask");
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);

    // In the interrupt thread the flag operations leave the mask alone.
    PC_IntVectSet(2, plan_isr);
    raise_line(2);
    OSTimeDly(2);
    CHECK(g_plan_isr_runs.load() == 1, "line 2 handler ran %d times", g_plan_isr_runs.load());
    CHECK(g_plan_isr_nesting.load() == 1 && g_plan_isr_flag_in.load() == 0 && g_plan_isr_same.load() == 1,
          "interrupt thread: nesting %d, flag inside %d, mask kept %d", g_plan_isr_nesting.load(),
          g_plan_isr_flag_in.load(), g_plan_isr_same.load());

    // A signal handled as an interrupt that is no line: reported, and the
    // system goes on.
    signal(SIGRTMIN + 20, OSInterruptEventHandler);
    syscall(SYS_tkill, hInterruptThread, SIGRTMIN + 20);
    OSTimeDly(2);
    CHECK(OSIntNesting == 0u, "OSIntNesting %u after an unsupported interrupt", OSIntNesting);

    // A switch to a higher task and back: the hook sees the outgoing task
    // as current, the log and the held states follow.
    g_plan_sem = OSSemCreate(0);
    spawn(plan_b, 5);
    OSSemPost(g_plan_sem);
    CHECK(g_plan_b_saw.load() == 1, "task 5 did not run on the post");
    CHECK(g_hook_cur.load() == 5 && g_hook_next.load() == 10, "switch hook saw %d -> %d, not 5 -> 10",
          g_hook_cur.load(), g_hook_next.load());
    CHECK(taskLog[0] == 10 && taskLog[1] == 5 && taskLog[2] == 10, "taskLog: %u %u %u", taskLog[0], taskLog[1],
          taskLog[2]);
    CHECK(taskSuspended[5] == 1 && taskSuspended[10] == 0, "taskSuspended after 5 -> 10");
    pass();
}

int scenario_plan() {
    // A fresh semaphore set, so that its creation can be seen.
    int old = semget(kSemKey, 0, 0);
    if (old >= 0) {
        CHECK(semctl(old, 0, IPC_RMID) == 0, "cannot remove the semaphore set under key 1");
    }
    CHECK(virtualInterruptFlag == 1u && hInterruptThread == 0, "before OSInit: flag %u, interrupt thread %d",
          virtualInterruptFlag, hInterruptThread);
    OSInit();
    int self = static_cast<int>(syscall(SYS_gettid));
    CHECK(hMainThread == self, "hMainThread %d, the caller of OSInit is %d", hMainThread, self);
    CHECK(hScheduleThread > 0 && hInterruptThread > 0 && hScheduleThread != hInterruptThread &&
              hScheduleThread != self && hInterruptThread != self,
          "service threads %d %d", hScheduleThread, hInterruptThread);

    // The signal plan.
    CHECK(hScheduleEvent == SIGCONT, "hScheduleEvent %d", hScheduleEvent);
    int rt = __libc_current_sigrtmin();
    const int lines[8] = {SIGUSR1, SIGUSR2, rt + 12, rt + 13, rt + 14, rt + 15, rt + 16, rt + 17};
    for (int i = 0; i < 8; ++i) {
        CHECK(hInterruptEvent[i] == lines[i], "line %d: signal %d, not %d", i, hInterruptEvent[i], lines[i]);
        CHECK(handler_of(lines[i]) == fn_ptr(OSInterruptEventHandler), "line %d: not OSInterruptEventHandler", i);
        CHECK(interruptTable[i] == (i == 0 ? OSTimeTick : OSDummyISR), "interruptTable[%d]", i);
    }
    const int sched[1] = {SIGCONT};
    check_set(scheduleSignalSet, sched, 1, "scheduleSignalSet");
    const int irq[9] = {SIGCONT, lines[0], lines[1], lines[2], lines[3], lines[4], lines[5], lines[6], lines[7]};
    check_set(interruptSignalSet, irq, 9, "interruptSignalSet");
    // The schedule thread takes SIGCONT with sigwaitinfo and runs
    // OSScheduleEventHandler itself: SIGCONT keeps its default action.
    CHECK(handler_of(SIGCONT) == nullptr, "SIGCONT has a handler");
    CHECK(handler_of(SIGINT) == fn_ptr(CtrlBreakHandler), "SIGINT: not CtrlBreakHandler");
    CHECK(handler_of(SIGTSTP) == fn_ptr(CtrlBreakHandler), "SIGTSTP: not CtrlBreakHandler");
    CHECK(handler_of(SIGALRM) != fn_ptr(OSTimeTickCallback), "the timer's handler is installed before OSStart");

    // Processor 0 and nice -10 for the service threads, where they can be had.
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    if (CPU_ISSET(0, &mine)) {
        CHECK(pinned_to_0(hScheduleThread) && pinned_to_0(hInterruptThread), "service threads not on processor 0");
    }
    if (geteuid() == 0) {
        errno = 0;
        int ns = getpriority(PRIO_PROCESS, static_cast<id_t>(hScheduleThread));
        int ni = getpriority(PRIO_PROCESS, static_cast<id_t>(hInterruptThread));
        CHECK(ns == -10 && ni == -10, "service threads at nice %d and %d", ns, ni);
    }

    // The port's semaphore set: one semaphore under key 1, read and alter for
    // the owner only, at 1; found again and set to 1 again; enter and leave
    // perform nothing (two enters in a row return).
    CHECK(criticalSection >= 0 && criticalSection == semget(kSemKey, 0, 0), "criticalSection %d is not the set "
                                                                            "under key 1",
          criticalSection);
    semid_ds ds{};
    CHECK(semctl(criticalSection, 0, IPC_STAT, &ds) == 0, "IPC_STAT");
    CHECK(ds.sem_nsems == 1u && (ds.sem_perm.mode & 0777u) == 0600u && ds.sem_perm.uid == geteuid(),
          "the set: %lu semaphores, mode %o, owner %u", static_cast<unsigned long>(ds.sem_nsems),
          static_cast<unsigned>(ds.sem_perm.mode & 0777u), static_cast<unsigned>(ds.sem_perm.uid));
    CHECK(sem_value() == 1, "semaphore value %d after start-up", sem_value());
    CHECK(semctl(criticalSection, 0, SETVAL, 0) == 0 && sem_value() == 0, "SETVAL 0");
    INT32S again = -5;
    InitializeCriticalSection(&again);
    CHECK(again == criticalSection && sem_value() == 1, "a second set-up: id %d (was %d), value %d", again,
          criticalSection, sem_value());
    EnterCriticalSection(&criticalSection);
    EnterCriticalSection(&criticalSection);
    CHECK(sem_value() == 1, "enter changed the semaphore to %d", sem_value());
    LeaveCriticalSection(&criticalSection);
    CHECK(sem_value() == 1, "leave changed the semaphore to %d", sem_value());

    spawn(plan_a, 10);
    CHECK(pinned_to_0(hTaskThread[10]) || !CPU_ISSET(0, &mine), "the task thread is not on processor 0");
    CHECK(taskSuspended[10] == 1, "a new task's taskSuspended is %d", taskSuspended[10]);
    g_start_ms = now_ms();
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* timerfail: the interval timer refused                                     */
/* ------------------------------------------------------------------------ */

void timerfail_task(void *) { out("TASK RAN\n"); }

int scenario_timerfail() {
    OSInit();
    spawn(timerfail_task, 10);
    OSStart();
    out("OSStart RETURNED\n");
    return 0;
}

} // namespace

/* Application hooks. */
extern "C" {
void OSInitHookEnd(void) {}
void OSTaskCreateHook(OS_TCB *ptcb) { (void)ptcb; }
void OSTaskDelHook(OS_TCB *ptcb) { (void)ptcb; }
void OSTaskIdleHook(void) {
    if (g_idle_hook != nullptr) {
        g_idle_hook();
    }
    if (g_idle_waits.load()) {
        OSPortIdleWait();
    }
}
void OSTaskStatHook(void) {}
void OSTaskSwHook(void) {
    // A kernel critical section in the schedule thread (the hook runs there)
    // must leave its mask as it was, or the next switch request is lost.
    (void)OSTimeGet();
    g_hook_calls.fetch_add(1);
    g_hook_cur = OSTCBCur != nullptr ? OSTCBCur->OSTCBId : -1;
    g_hook_next = OSTCBHighRdy != nullptr ? OSTCBHighRdy->OSTCBId : -1;
    check_at_switch();
}
void OSTimeTickHook(void) {
    g_ticks_total.fetch_add(1);
    if (g_tick_look != nullptr) {
        g_tick_look();
    }
    int n = g_ticks_seen.load();
    if (n < kTicksTimed) {
        g_tick_ms[n] = now_ms();
        g_ticks_seen = n + 1;
    }
}
}

namespace {

/* ------------------------------------------------------------------------ */
/* handler_in_switch: a handler that runs while a task waits in a switch     */
/* ------------------------------------------------------------------------ */

// A host thread sends the task SIGWINCH every millisecond, so that its
// handler runs while the task waits inside OSCtxSw; the handler makes a call
// that pays an owed unblock (kill). Back from each delay the task must start
// a child with nothing blocked and, computing without kernel calls, must
// still be held for the tick (under a debugger's way of holding that needs
// the hold signal open).
std::atomic<int> g_winch_runs{0};
std::atomic<bool> g_winch_stop{false};

void winch_handler(int) {
    int saved = errno;
    (void)kill(getpid(), 0);
    g_winch_runs.fetch_add(1);
    errno = saved;
}

void *winch_sender(void *) {
    while (__atomic_load_n(&hTaskThread[10], __ATOMIC_ACQUIRE) == 0) {
        usleep(1000);
    }
    while (!g_winch_stop.load()) {
        syscall(SYS_tkill, __atomic_load_n(&hTaskThread[10], __ATOMIC_ACQUIRE), SIGWINCH);
        usleep(1000);
    }
    return nullptr;
}

void winch_task(void *) {
    for (int i = 0; i < 30; ++i) {
        OSTimeDly(1);
        pid_t pid = fork();
        if (pid == 0) {
            char path[64], line[256];
            std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(getpid()));
            FILE *f = std::fopen(path, "r");
            bool clean = false;
            while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
                if (std::strncmp(line, "SigBlk:", 7) == 0) {
                    clean = std::strspn(line + 7, " \t0") == std::strlen(line + 7) - 1;
                }
            }
            _exit(clean ? 0 : 1);
        }
        int st = 0;
        pid_t got;
        while ((got = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
        }
        CHECK(pid > 0 && got == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0,
              "round %d: a child started after a switch has signals blocked (%#x)", i, st);
        int t0 = g_ticks_total.load();
        double m0 = now_ms();
        while (now_ms() - m0 < 45.0) {
        }
        CHECK(g_ticks_total.load() - t0 >= 1, "round %d: no tick in 45 ms while the task computed", i);
    }
    g_winch_stop.store(true);
    CHECK(g_winch_runs.load() > 30, "the handler ran only %d times", g_winch_runs.load());
    pass();
}

int scenario_handler_in_switch() {
    struct sigaction sa {};
    sa.sa_handler = winch_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, nullptr);
    pthread_t th;
    CHECK(pthread_create(&th, nullptr, winch_sender, nullptr) == 0, "pthread_create");
    OSInit();
    spawn(winch_task, 10);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* storm: an interrupt under a stream of switches waits for one of them      */
/* ------------------------------------------------------------------------ */

// Two tasks ping-pong as fast as they can while a host thread raises line 1
// again and again. Each raise notes the rounds done so far; the handler
// notes how many more were done before it ran. An interrupt that comes
// while a switch is pending waits for that switch (not to count it twice),
// and must then be taken before the tasks go on switching.
constexpr int kStormSamples = 300;
std::atomic<long> g_storm_rounds{0};
std::atomic<long> g_storm_raised_at{-1};
std::atomic<int> g_storm_done{0};
long g_storm_delta[kStormSamples];
OS_EVENT *g_storm_sem;

void storm_isr() {
    long at = g_storm_raised_at.exchange(-1);
    int n = g_storm_done.load();
    if (at >= 0 && n < kStormSamples) {
        g_storm_delta[n] = g_storm_rounds.load() - at;
        g_storm_done.store(n + 1);
    }
}

void *storm_raiser(void *) {
    while (__atomic_load_n(&hInterruptThread, __ATOMIC_ACQUIRE) == 0 || g_storm_rounds.load() < 1000) {
        usleep(1000);
    }
    while (g_storm_done.load() < kStormSamples) {
        if (g_storm_raised_at.load() < 0) {
            g_storm_raised_at.store(g_storm_rounds.load());
            OSPortRaiseLine(1);
        }
        usleep(1000);
    }
    return nullptr;
}

void storm_waiter(void *) {
    INT8U err;
    for (;;) {
        OSSemPend(g_storm_sem, 0, &err);
    }
}

void storm_poster(void *) {
    PC_IntVectSet(1, storm_isr);
    while (g_storm_done.load() < kStormSamples) {
        OSSemPost(g_storm_sem);
        g_storm_rounds.fetch_add(1);
    }
    std::sort(g_storm_delta, g_storm_delta + kStormSamples);
    long median = g_storm_delta[kStormSamples / 2];
    long p90 = g_storm_delta[kStormSamples * 9 / 10];
    out("storm: rounds between a raise and its handler: median %ld, 90th percentile %ld, most %ld\n",
        median, p90, g_storm_delta[kStormSamples - 1]);
    CHECK(median <= 2 && p90 <= 4, "an interrupt waited for %ld rounds (median; 90th percentile %ld)",
          median, p90);
    pass();
}

int scenario_storm() {
    pthread_t th;
    CHECK(pthread_create(&th, nullptr, storm_raiser, nullptr) == 0, "pthread_create");
    OSInit();
    g_storm_sem = OSSemCreate(0);
    spawn(storm_waiter, 5);
    spawn(storm_poster, 6);
    OSStart();
    return 0;
}

int run_sigtstp() { return scenario_single(tstp_task); }
int run_sigint() { return scenario_single(int_task); }
int run_overflow() { return scenario_single(overflow_task); }
int run_abort() { return scenario_single(abort_task); }

} // namespace

const Scenario kCoreScenarios[] = {
    {"basic", scenario_basic},
    {"irq", scenario_irq},
    {"storm", scenario_storm},
    {"handler_in_switch", scenario_handler_in_switch},
    {"inherit", scenario_inherit},
    {"kernel", scenario_kernel},
    {"sigtstp", run_sigtstp},
    {"sigint", run_sigint},
    {"overflow", run_overflow},
    {"abort", run_abort},
    {"switches", scenario_switches},
    {"plan", scenario_plan},
    {"timerfail", scenario_timerfail},
    {nullptr, nullptr},
};

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: port_scenario <name>\n");
        return 2;
    }
    g_name = argv[1];
    for (const Scenario *table : {kCoreScenarios, kStressScenarios, kHostScenarios, kEndScenarios,
                                  kMisuseScenarios, kKeyScenarios, kTickScenarios}) {
        for (const Scenario *s = table; s->name != nullptr; ++s) {
            if (std::strcmp(s->name, argv[1]) == 0) {
                return s->run();
            }
        }
    }
    std::fprintf(stderr, "unknown scenario %s\n", argv[1]);
    return 2;
}
