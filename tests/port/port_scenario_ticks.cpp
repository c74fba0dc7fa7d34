// port_scenario_ticks - the clock tick and the port's signals against
// signals from outside: floods of signals sent by another process while a
// task compares the kernel's time with the wall clock; a program started
// with the port's signals blocked; and blocking writes that the port's
// holds fall into.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scenario.h"

namespace {

/* ------------------------------------------------------------------------ */
/* flood: kernel ticks against the wall clock under floods of signals        */
/* ------------------------------------------------------------------------ */

constexpr double kTickMs = 1000.0 / OS_TICKS_PER_SEC;
constexpr double kFloodMs = 5000.0;

// One flood: a signal sent for kFloodMs by another process, as fast as it
// can, to the program's process or to its whole process group.
struct Flood {
    const char *name;
    int sig; // 0: the first line of the real-time lines (SIGRTMIN+12)
    bool group;
};
const Flood kFloods[] = {
    {"SIGUSR2 to the group", SIGUSR2, true},
    {"SIGURG to the process", SIGURG, false},
    {"SIGTSTP to the process", SIGTSTP, false},
    {"SIGUSR1 to the process", SIGUSR1, false},
    {"SIGALRM to the process", SIGALRM, false},
    {"SIGRTMIN+12 to the group", 0, true},
};

// The flooder: a child of the measuring task, on every processor but the
// port's (where there is one), ignoring what it sends its own group.
long *g_sent; // shared with the flooder

[[noreturn]] void flood_from_child(int sig, pid_t target) {
    signal(sig, SIG_IGN);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 1; c < CPU_SETSIZE && c < 64; ++c) {
        CPU_SET(c, &set);
    }
    (void)sched_setaffinity(0, sizeof set, &set); // refused (unpinned runs): stays where it is
    double end = now_ms() + kFloodMs;
    long n = 0;
    while (now_ms() < end) {
        for (int i = 0; i < 64; ++i) {
            if (syscall(SYS_kill, target, sig) == 0) {
                ++n;
            }
        }
    }
    *g_sent = n;
    _exit(0);
}

std::atomic<bool> g_spun{false};

// Lines 1 and 2 count their interrupts.
std::atomic<long> g_lines_served{0};
void count_line() { g_lines_served.fetch_add(1); }

// Kernel ticks and wall ticks over one flood, both read just after a tick:
// true if they differ by at most one tick.
bool run_flood(const Flood &f) {
    int sig = f.sig != 0 ? f.sig : __libc_current_sigrtmin() + 12;
    pid_t target = f.group ? -getpgid(0) : static_cast<pid_t>(hMainThread);
    OSTimeDly(1);
    INT32U k0 = OSTimeGet();
    double t0 = now_ms();
    pid_t child = fork();
    CHECK(child >= 0, "fork: %s", strerror(errno));
    if (child == 0) {
        flood_from_child(sig, target);
    }
    while (now_ms() - t0 < kFloodMs + 200.0) {
        OSTimeDly(1);
    }
    INT32U k1 = OSTimeGet();
    double t1 = now_ms();
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    double wall = (t1 - t0) / kTickMs;
    double kernel = static_cast<double>(k1 - k0);
    long served = g_lines_served.exchange(0);
    out("flood %-26s kernel ticks %5u, wall ticks %7.1f, %ld signals sent, %ld line interrupts\n",
        f.name, k1 - k0, wall, *g_sent, served);
    return kernel >= wall - 1.5 && kernel <= wall + 1.5;
}

// Spins at a low priority, checking that it is the current task whenever it
// runs: the processor is never idle, as in an application that computes.
void flood_spinner(void *) {
    for (;;) {
        check_cur(30);
        g_spun.store(true);
    }
}

void flood_task(void *) {
    PC_IntVectSet(1, count_line);
    PC_IntVectSet(2, count_line);
    int failed = 0;
    for (const Flood &f : kFloods) {
        failed += run_flood(f) ? 0 : 1;
    }
    CHECK(failed == 0, "%d floods made the kernel's time differ from the wall clock", failed);
    CHECK(g_spun.load(), "the spinning task never ran");
    pass();
}

int scenario_flood() {
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(page != MAP_FAILED, "mmap");
    g_sent = static_cast<long *>(page);
    OSInit();
    spawn(flood_task, 10);
    spawn(flood_spinner, 30);
    OSStart();
    return 0;
}

} // namespace

const Scenario kTickScenarios[] = {
    {"flood", scenario_flood},
    {nullptr, nullptr},
};
