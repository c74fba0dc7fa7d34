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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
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

/* ------------------------------------------------------------------------ */
/* masked: started with signals blocked                                      */
/* ------------------------------------------------------------------------ */

// A launcher blocked signals before it started the program (port_launch_
// masked): the port's own (the tick, the lines, the switch request, the
// hold) work all the same, and SIGTERM behaves as the start left it: blocked,
// it waits in the process as in a plain program; open, it ends the system.
bool g_term_blocked_at_start = false;
OS_EVENT *g_masked_sem;

void masked_line() { OSSemPost(g_masked_sem); }

// The signals waiting for the main thread's process (ShdPnd), as a mask.
unsigned long long shared_pending_of_main() {
    char path[64], line[256];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(hMainThread));
    FILE *f = std::fopen(path, "r");
    unsigned long long mask = 0;
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "ShdPnd:", 7) == 0) {
            mask = std::strtoull(line + 7, nullptr, 16);
        }
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return mask;
}

void masked_task(void *) {
    // The tick runs: computing for half a second, the task sees 25 ticks.
    INT32U k0 = OSTimeGet();
    double t0 = now_ms();
    while (now_ms() - t0 < 500.0) {
    }
    INT32U dk = OSTimeGet() - k0;
    CHECK(dk >= 23u && dk <= 27u, "%u ticks in 500 ms", dk);
    // A line raised by a signal to the process is serviced.
    PC_IntVectSet(1, masked_line);
    kill(static_cast<pid_t>(hMainThread), SIGUSR2);
    INT8U err;
    OSSemPend(g_masked_sem, 25, &err);
    CHECK(err == OS_ERR_NONE, "line 1 raised by a signal to the process: error %u", err);
    out("READY\n"); // the runner sends SIGTERM to the process now
    if (!g_term_blocked_at_start) {
        OSTimeDly(2 * OS_TICKS_PER_SEC);
        fail("SIGTERM, open at the start, did not end the program");
    }
    const unsigned long long term = 1ull << (SIGTERM - 1);
    for (int i = 0; i < 50 && (shared_pending_of_main() & term) == 0u; ++i) {
        OSTimeDly(1);
    }
    CHECK((shared_pending_of_main() & term) != 0u, "SIGTERM, blocked at the start, is not pending");
    OSTimeDly(10);
    pass();
}

int scenario_masked() {
    sigset_t start;
    sigprocmask(SIG_BLOCK, nullptr, &start);
    g_term_blocked_at_start = sigismember(&start, SIGTERM) == 1;
    OSInit();
    g_masked_sem = OSSemCreate(0);
    spawn(masked_task, 10);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* writes: one blocking write of 1 MiB under holds at every tick             */
/* ------------------------------------------------------------------------ */

// The task writing is pre-empted at every tick by a task of higher
// priority, and so held while its write waits for a reader that a thread of
// its own drains slowly (4 KiB a millisecond: a quarter of a second). One
// call must write all of it, as in a plain thread; a non-blocking one keeps
// Linux's partial count, and one whose reader goes away halfway comes back
// short, as it does in a plain thread.
constexpr size_t kBlock = 1u << 20;
char g_block[kBlock];

struct Reader {
    int fd;
    size_t limit; // the reader closes its end after this much
    size_t got;
};

void *slow_reader(void *p) {
    auto *r = static_cast<Reader *>(p);
    char buf[4096];
    while (r->got < r->limit) {
        ssize_t n = read(r->fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        r->got += static_cast<size_t>(n);
        timespec ts{0, 1000000L};
        nanosleep(&ts, nullptr);
    }
    close(r->fd);
    return nullptr;
}

enum class Writer { Write,
                    Writev,
                    Send,
                    Sendmsg };

ssize_t write_block(Writer w, int fd) {
    iovec iov[2] = {{g_block, kBlock / 2}, {g_block + kBlock / 2, kBlock / 2}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    switch (w) {
    case Writer::Write:
        return write(fd, g_block, kBlock);
    case Writer::Writev:
        return writev(fd, iov, 2);
    case Writer::Send:
        return send(fd, g_block, kBlock, 0);
    case Writer::Sendmsg:
        return sendmsg(fd, &msg, 0);
    }
    return -1;
}

enum class Channel { Pipe,
                     Fifo,
                     StreamSocket,
                     Terminal };

// fd[0] the reading end, fd[1] the writing end.
bool open_channel(Channel c, int fd[2]) {
    switch (c) {
    case Channel::Pipe:
        return pipe(fd) == 0;
    case Channel::Fifo: {
        char path[96];
        const char *dir = std::getenv("ORVALK_TEST_DIR");
        std::snprintf(path, sizeof path, "%s/fifo", dir != nullptr ? dir : "/tmp");
        unlink(path);
        if (mkfifo(path, 0600) != 0) {
            return false;
        }
        fd[0] = open(path, O_RDONLY | O_NONBLOCK);
        fd[1] = open(path, O_WRONLY);
        unlink(path);
        return fd[0] >= 0 && fd[1] >= 0 && fcntl(fd[0], F_SETFL, 0) == 0;
    }
    case Channel::StreamSocket: {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            return false;
        }
        fd[0] = sv[0];
        fd[1] = sv[1];
        return true;
    }
    case Channel::Terminal: {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            return false;
        }
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        termios t{};
        if (slave < 0 || tcgetattr(slave, &t) != 0) {
            return false;
        }
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        fd[0] = master;
        fd[1] = slave;
        return true;
    }
    }
    return false;
}

struct WriteCase {
    const char *name;
    Channel channel;
    Writer writer;
    bool nonblocking;
    size_t reader_limit; // the reader closes after this much
};
const WriteCase kWriteCases[] = {
    {"write to a pipe", Channel::Pipe, Writer::Write, false, kBlock},
    {"writev to a pipe", Channel::Pipe, Writer::Writev, false, kBlock},
    {"write to a FIFO", Channel::Fifo, Writer::Write, false, kBlock},
    {"write to a terminal", Channel::Terminal, Writer::Write, false, kBlock},
    {"write to a stream socket", Channel::StreamSocket, Writer::Write, false, kBlock},
    {"send to a stream socket", Channel::StreamSocket, Writer::Send, false, kBlock},
    {"sendmsg to a stream socket", Channel::StreamSocket, Writer::Sendmsg, false, kBlock},
    {"write to a non-blocking pipe", Channel::Pipe, Writer::Write, true, kBlock},
    {"write to a pipe whose reader goes away", Channel::Pipe, Writer::Write, false, kBlock / 4},
};

// 0, or 1 after writing what went wrong.
int write_case(const WriteCase &c) {
    int fd[2];
    if (!open_channel(c.channel, fd)) {
        out("%s: cannot set up: %s\n", c.name, strerror(errno));
        return 1;
    }
    if (c.nonblocking) {
        fcntl(fd[1], F_SETFL, O_NONBLOCK);
    }
    Reader r{fd[0], c.reader_limit, 0};
    pthread_t th{};
    if (!c.nonblocking) {
        pthread_create(&th, nullptr, slow_reader, &r);
    }
    double t0 = now_ms();
    ssize_t n = write_block(c.writer, fd[1]);
    int e = errno;
    double took = now_ms() - t0;
    close(fd[1]);
    if (c.nonblocking) {
        close(fd[0]);
    } else {
        pthread_join(th, nullptr);
    }
    bool ok = c.nonblocking             ? n > 0 && static_cast<size_t>(n) < kBlock
              : c.reader_limit < kBlock ? n >= static_cast<ssize_t>(c.reader_limit) &&
                                              static_cast<size_t>(n) < kBlock
                                        : n == static_cast<ssize_t>(kBlock) && r.got == kBlock;
    if (!ok) {
        out("%s: returned %zd (%s) of %zu after %.0f ms, the reader got %zu\n", c.name, n,
            n < 0 ? strerror(e) : "-", kBlock, took, r.got);
        return 1;
    }
    return 0;
}

std::atomic<int> g_preempts{0};

void writes_ticker(void *) {
    for (;;) {
        g_preempts.fetch_add(1);
        OSTimeDly(1);
    }
}

void writes_task(void *) {
    signal(SIGPIPE, SIG_IGN); // the case whose reader goes away
    int before = g_preempts.load();
    int failed = 0;
    for (const WriteCase &c : kWriteCases) {
        failed += write_case(c);
    }
    CHECK(g_preempts.load() - before >= 50, "only %d ticks pre-empted the writes",
          g_preempts.load() - before);
    CHECK(failed == 0, "%d of the writes went wrong", failed);
    pass();
}

int scenario_writes() {
    OSInit();
    spawn(writes_task, 20);
    spawn(writes_ticker, 5);
    OSStart();
    return 0;
}

} // namespace

const Scenario kTickScenarios[] = {
    {"flood", scenario_flood},
    {"masked", scenario_masked},
    {"writes", scenario_writes},
    {nullptr, nullptr},
};
