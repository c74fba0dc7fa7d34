// port_scenario_keys - signals from outside the system sent to its whole
// process group, as a terminal's keys and a shell's job control send them:
// the stop key and window resizes, SIGCONT floods, stops from outside
// (SIGSTOP, SIGTTIN, SIGTTOU) followed by a continue. A process of its own
// group sends them for ORVALK_TEST_FLOOD_MS (5 s unless told) while tasks
// poll, accept, sleep and spin.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "scenario.h"

namespace {

enum class Flood { Keys,
                   Cont };

int g_done_pipe[2]; // the flooder holds the write end: end of file once it is gone
int g_go_pipe[2];   // a byte starts the flood
std::atomic<int> g_eintr{0};
std::atomic<bool> g_flood_over{false};
std::atomic<bool> g_print{false};

long flood_ms() {
    const char *env = std::getenv("ORVALK_TEST_FLOOD_MS");
    return env != nullptr ? std::atol(env) : 5000L;
}

void nap_us(long us) {
    timespec ts{0, us * 1000L};
    nanosleep(&ts, nullptr);
}

// Keys: SIGWINCH every 100 us, the stop key every 2 ms. Cont: SIGCONT as
// fast as it can be sent, and every 25 ms a stop from outside (SIGSTOP,
// SIGTTIN, SIGTTOU in turn) that a continue ends 1 ms later.
void flood(Flood kind, pid_t group) {
    double end = now_ms() + static_cast<double>(flood_ms());
    double next_stop = now_ms() + 25.0;
    int turn = 0;
    const int stops[] = {SIGSTOP, SIGTTIN, SIGTTOU};
    for (long i = 0; now_ms() < end; ++i) {
        if (kind == Flood::Keys) {
            kill(-group, SIGWINCH);
            if (i % 20 == 0) {
                kill(-group, SIGTSTP);
            }
            nap_us(100);
            continue;
        }
        kill(-group, SIGCONT);
        if (now_ms() >= next_stop) {
            kill(-group, stops[turn++ % 3]);
            nap_us(1000);
            kill(-group, SIGCONT);
            next_stop = now_ms() + 25.0;
        }
    }
    kill(-group, SIGCONT); // whatever the last stop was, it is over
}

// Before OSInit: a child in a process group of its own (a stop it sends the
// system's group must not stop it), off processor 0 where it can be.
void start_flooder(Flood kind) {
    pid_t group = getpgrp();
    CHECK(pipe(g_done_pipe) == 0 && pipe(g_go_pipe) == 0, "pipe: %s", std::strerror(errno));
    pid_t pid = fork();
    CHECK(pid >= 0, "fork: %s", std::strerror(errno));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setpgid(0, 0);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = 1; c < CPU_SETSIZE; ++c) {
            CPU_SET(c, &set);
        }
        (void)sched_setaffinity(0, sizeof set, &set); // best effort
        close(g_done_pipe[0]);
        close(g_go_pipe[1]);
        char c;
        if (read(g_go_pipe[0], &c, 1) == 1) {
            flood(kind, group);
        }
        _exit(0);
    }
    close(g_done_pipe[1]);
    close(g_go_pipe[0]);
}

// From the controlling task: start the flood and wait, a tick at a time,
// until the flooder has gone.
void run_flood() {
    char c = 'g';
    CHECK(write(g_go_pipe[1], &c, 1) == 1, "starting the flood: %s", std::strerror(errno));
    for (;;) {
        OSTimeDly(5);
        pollfd p{g_done_pipe[0], POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLIN)) != 0) {
            break;
        }
    }
    OSTimeDly(2); // the last continue's stop again is under way until then
    g_flood_over.store(true);
}

void note_eintr(const char *call) {
    g_eintr.fetch_add(1);
    out("EINTR in %s\n", call);
}

// poll on a pipe nobody writes: it must always time out.
void poller(void *) {
    int fds[2];
    CHECK(pipe(fds) == 0, "pipe");
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        int rc = poll(&p, 1, 30);
        if (rc < 0 && errno == EINTR) {
            note_eintr("poll");
        }
        OSTimeDly(1); // every task in turn
    }
}

void sleeper(void *) {
    for (;;) {
        timespec ts{0, 7000000L};
        if (nanosleep(&ts, nullptr) != 0 && errno == EINTR) {
            note_eintr("nanosleep");
        }
        OSTimeDly(1);
    }
}

/* ------------------------------------------------------------------------ */
/* Accepting: a plain thread connects every 100 ms                          */
/* ------------------------------------------------------------------------ */

sockaddr_un g_addr;
int g_listener = -1;

void *connector(void *) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        nap_us(100000); // slower than the acceptor takes them: it waits in accept
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            (void)connect(s, reinterpret_cast<sockaddr *>(&g_addr), sizeof g_addr);
            close(s);
        }
    }
    return nullptr;
}

void start_listener() {
    g_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::memset(&g_addr, 0, sizeof g_addr);
    g_addr.sun_family = AF_UNIX;
    // An abstract name: nothing to remove afterwards.
    std::snprintf(g_addr.sun_path + 1, sizeof g_addr.sun_path - 1, "orvalk-keys-%d", getpid());
    CHECK(g_listener >= 0 && bind(g_listener, reinterpret_cast<sockaddr *>(&g_addr), sizeof g_addr) == 0 &&
              listen(g_listener, 64) == 0,
          "listening socket: %s", std::strerror(errno));
    pthread_t th;
    CHECK(pthread_create(&th, nullptr, connector, nullptr) == 0, "pthread_create");
}

void acceptor(void *) {
    for (;;) {
        int s = accept(g_listener, nullptr, nullptr);
        if (s >= 0) {
            close(s);
        } else if (errno == EINTR) {
            note_eintr("accept");
        }
        OSTimeDly(1);
    }
}

/* ------------------------------------------------------------------------ */
/* keys: the stop key and resizes, then an end signal to the group           */
/* ------------------------------------------------------------------------ */

// Once the flood is checked it prints without pause, so that a line of the
// application after the end's line would show; the runner sends the end
// once it has printed a while.
void printer(void *) {
    for (long n = 0;; ++n) {
        if (g_print.load()) {
            out("work %ld\n", n);
            if (n == 200) {
                out("PRINTING\n");
            }
        } else {
            n = 0;
        }
    }
}

void keys_controller(void *) {
    OSTimeDly(5);
    run_flood();
    OSTimeDly(5);
    CHECK(g_eintr.load() == 0, "%d host calls ended with EINTR under the stop key and resizes", g_eintr.load());
    out("keys: no host call cut short\n");
    g_print.store(true);
    for (;;) {
        OSTimeDly(1);
    }
}

int scenario_keys() {
    start_flooder(Flood::Keys);
    start_listener();
    OSInit();
    spawn(keys_controller, 5);
    spawn(poller, 10);
    spawn(acceptor, 11);
    spawn(sleeper, 12);
    spawn(printer, 30);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* contflood: SIGCONT floods and stops from outside                          */
/* ------------------------------------------------------------------------ */

// The spinner is the lowest task: it runs only while every other one waits,
// and then it is the current one. Every moment it runs while OSTCBCur names
// another task is a moment of double ownership, which only a continue from
// outside can cause. It keeps the longest stretch of such moments (moments
// less than 0.2 ms apart belong to one stretch) and whether any came after
// the flood.
std::atomic<long> g_spins{0};
std::atomic<long> g_foreign{0};
std::atomic<long> g_foreign_after{0};
double g_longest_ms = 0.0;
double g_foreign_ms = 0.0; // the time of all stretches

void spinner(void *) {
    OS_TCB *me = OSTCBCur;
    double first = 0.0, last = -1.0;
    for (;;) {
        g_spins.fetch_add(1, std::memory_order_relaxed);
        if (__atomic_load_n(&OSTCBCur, __ATOMIC_RELAXED) == me) {
            continue;
        }
        g_foreign.fetch_add(1, std::memory_order_relaxed);
        if (g_flood_over.load()) {
            g_foreign_after.fetch_add(1);
        }
        double t = now_ms();
        if (t - last > 0.2) {
            first = t;
        } else {
            g_foreign_ms += t - last;
        }
        last = t;
        if (last - first > g_longest_ms) {
            g_longest_ms = last - first;
        }
    }
}

// Switches at every tick: the spinner is held and given back all the time.
void ticker(void *) {
    for (;;) {
        OSTimeDly(1);
    }
}

void cont_controller(void *) {
    OSTimeDly(5);
    run_flood();
    OSTimeDly(10); // the spinner must stay held now: no continue comes any more
    long foreign = g_foreign.load(), after = g_foreign_after.load();
    out("contflood: %ld moments of double ownership in %ld spins, %.3f ms in all, longest stretch "
        "%.3f ms, %ld after the flood; %d host calls cut short\n",
        foreign, g_spins.load(), g_foreign_ms, g_longest_ms, after, g_eintr.load());
    CHECK(g_eintr.load() == 0, "%d host calls ended with EINTR", g_eintr.load());
    CHECK(after == 0, "a held task ran %ld moments after the flood was over", after);
    // Pinned, the port's stop again follows each continue on the same
    // processor: the held task runs beside the current one for a small part
    // of the flood. Unpinned, it runs at once on a processor of its own until
    // the stop lands there: no long stretch of it.
    cpu_set_t set;
    bool pinned = sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
    double bound = 0.1 * static_cast<double>(flood_ms());
    CHECK(!pinned || g_foreign_ms < bound, "pinned, a held task ran beside the current one for %.3f ms of %ld",
          g_foreign_ms, flood_ms());
    CHECK(pinned || g_longest_ms < 20.0, "a held task ran beside the current one for %.3f ms on end",
          g_longest_ms);
    pass();
}

int scenario_contflood() {
    start_flooder(Flood::Cont);
    start_listener();
    OSInit();
    spawn(cont_controller, 5);
    spawn(poller, 10);
    spawn(acceptor, 11);
    spawn(sleeper, 12);
    spawn(ticker, 13);
    spawn(spinner, 30);
    OSStart();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* kill_self_*: a key signal a task sends to its own process id              */
/* ------------------------------------------------------------------------ */

// A task's getpid() names its own thread group, where the key signals stay
// blocked: sent there, the signal must still reach the program, as the same
// kill() does in a plain program, and end it as the key would. Otherwise it
// waits in the task for good, and the task fails after a second.
std::atomic<int> g_self_signal{0};

void kill_self_task(void *) {
    OSTimeDly(2);
    out("READY\n");
    kill(getpid(), g_self_signal.load());
    OSTimeDly(50);
    fail("kill(getpid(), %d) from a task did not end the system", g_self_signal.load());
}

int kill_self(int sig) {
    g_self_signal.store(sig);
    OSInit();
    spawn(kill_self_task, 10);
    spawn(spinner, 30);
    OSStart();
    return 0;
}

int scenario_kill_self_int() { return kill_self(SIGINT); }
int scenario_kill_self_term() { return kill_self(SIGTERM); }

} // namespace

const Scenario kKeyScenarios[] = {
    {"keys", scenario_keys},
    {"contflood", scenario_contflood},
    {"kill_self_int", scenario_kill_self_int},
    {"kill_self_term", scenario_kill_self_term},
    {nullptr, nullptr},
};
