// keys_app - a program on the port for the terminal test (keys_e2e.sh):
// tasks poll a pipe, accept connections and sleep, a lower task spins and
// counts the moments it runs while another task is the current one, and a
// task prints a line every 100 ms. Every host call that ends with EINTR is
// printed. The terminal's keys, resizes and job control come from the test.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "orvalk.h"
#include "os_cpu.h"

namespace {

constexpr int kStkWords = 1024;
OS_STK g_stacks[5][kStkWords];
std::atomic<int> g_eintr{0};
std::atomic<long> g_foreign{0};
sockaddr_un g_addr;
int g_listener = -1;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    char buf[200];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0 && write(1, buf, static_cast<size_t>(n)) < 0) {
        return;
    }
}

void eintr(const char *call) {
    g_eintr.fetch_add(1);
    say("EINTR in %s\n", call);
}

void poller(void *) {
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 30) < 0 && errno == EINTR) {
            eintr("poll");
        }
        OSTimeDly(1);
    }
}

void acceptor(void *) {
    for (;;) {
        int s = accept(g_listener, nullptr, nullptr);
        if (s >= 0) {
            close(s);
        } else if (errno == EINTR) {
            eintr("accept");
        }
        OSTimeDly(1);
    }
}

void sleeper(void *) {
    for (;;) {
        timespec ts{0, 7000000L};
        if (nanosleep(&ts, nullptr) != 0 && errno == EINTR) {
            eintr("nanosleep");
        }
        OSTimeDly(1);
    }
}

void beater(void *) {
    for (long n = 0;; ++n) {
        say("beat %ld eintr %d foreign %ld\n", n, g_eintr.load(), g_foreign.load());
        OSTimeDly(5);
    }
}

void spinner(void *) {
    OS_TCB *me = OSTCBCur;
    for (;;) {
        if (__atomic_load_n(&OSTCBCur, __ATOMIC_RELAXED) != me) {
            g_foreign.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// A plain thread, before OSInit, that connects every 100 ms.
void *connector(void *) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        timespec ts{0, 100000000L}; // slower than the acceptor takes them
        nanosleep(&ts, nullptr);
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            (void)connect(s, reinterpret_cast<sockaddr *>(&g_addr), sizeof g_addr);
            close(s);
        }
    }
    return nullptr;
}

void spawn(OS_TASK_FN fn, INT8U prio, int slot) {
    OSTaskCreateExt(fn, nullptr, &g_stacks[slot][kStkWords - 1], prio, prio, &g_stacks[slot][0], kStkWords,
                    nullptr, OS_TASK_OPT_NONE);
}

} // namespace

// The kernel's application hooks: nothing to do here.
extern "C" {
void OSInitHookEnd(void) {}
void OSTaskCreateHook(OS_TCB *ptcb) { (void)ptcb; }
void OSTaskDelHook(OS_TCB *ptcb) { (void)ptcb; }
void OSTaskIdleHook(void) {}
void OSTaskStatHook(void) {}
void OSTaskSwHook(void) {}
void OSTimeTickHook(void) {}
}

int main() {
    g_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    memset(&g_addr, 0, sizeof g_addr);
    g_addr.sun_family = AF_UNIX;
    snprintf(g_addr.sun_path + 1, sizeof g_addr.sun_path - 1, "orvalk-keys-app-%d", getpid());
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr *>(&g_addr), sizeof g_addr) != 0 ||
        listen(g_listener, 64) != 0) {
        perror("listening socket");
        return 2;
    }
    pthread_t th;
    pthread_create(&th, nullptr, connector, nullptr);
    OSInit();
    spawn(poller, 10, 0);
    spawn(acceptor, 11, 1);
    spawn(sleeper, 12, 2);
    spawn(beater, 13, 3);
    spawn(spinner, 30, 4);
    OSStart();
    return 0;
}
