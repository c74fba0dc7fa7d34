/*
 * port_startup.cpp - the steps of the port's start-up at OSInit (the signal
 * plan, the service threads, the handlers of the system's ends) and the main
 * thread's loop once it has handed the processor over.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "port_internal.h"

namespace os_cpu_impl {

namespace {

std::atomic<int> g_exit_once{0};

void install(int sig, void (*fn)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

// A signal the program was started with ignored (nohup, a shell's
// background job) stays ignored, as in a plain program.
void install_unless_ignored(int sig, void (*fn)(int)) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
        return;
    }
    install(sig, fn, 0);
}

// The orderly end of the interrupt key, SIGHUP and SIGTERM, in the main
// thread: hold the system still while the exit handlers restore the
// terminal and flush, bounded, so that a thread that died holding the
// processor cannot hold the end up.
[[noreturn]] void end_on_request(int status) {
    if (service_lock_for(500)) {
        (void)acquire_cpu(500);
    }
    freeze_tasks();
    // Only now, with no task left to run, the end's line: nothing of the
    // application prints after it.
    say(1, "---Exiting OSPrioCur=%u-------------\n", OSPrioCur);
    start_end_watchdog(status);
    exit(status);
}

// SIGHUP and SIGTERM end the system as the interrupt key does, but with the
// status of a program they end, 128 + the signal's number (129, 143), as a
// shell reports it: a program a time-out or a closed terminal ended must not
// look like one that finished.
void end_request_handler(int sig) {
    if (sys_gettid() != hMainThread) {
        int saved_errno = errno;
        sys_tkill(hMainThread, sig);
        errno = saved_errno;
        return;
    }
    end_once(128 + sig);
}

} // namespace

// A debugger or tracer attached from the start sees every stop signal of a
// traced thread; the port then holds tasks through the hold signal's handler
// instead (their sleeps may then end early, as in any traced program).
// ORVALK_HOLD=signal asks for that way of holding without a debugger.
bool hold_by_signal() {
    const char *env = getenv("ORVALK_HOLD");
    if (env != nullptr && std::strcmp(env, "signal") == 0) {
        return true;
    }
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1u);
    close(fd);
    buf[n > 0 ? n : 0] = '\0';
    const char *p = strstr(buf, "TracerPid:");
    return p != nullptr && atoi(p + 10) != 0;
}

// The first end asked for writes its line and ends with status; any later
// one, or one while the system is ending already (a task in exit() owns the
// end: holding it now would stop the end itself), does nothing.
void end_once(int status) {
    if (g_exit_once.exchange(1) != 0 || g_stopping.load() != 0 || !claim_end()) {
        return;
    }
    end_on_request(status);
}

// The main thread's loop once it has handed over: it keeps SIGCONT blocked
// and takes each one, which can only come from outside (kill -CONT to the
// process or its group, a shell's fg), for the schedule thread to stop the
// held tasks again. The handlers of signals sent to the process run
// meanwhile.
void watch_for_outside_continues() {
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    change_mask(SIG_BLOCK, &cont);
    while (OSRunning != 0u) {
        KernelTimeout ts{0, 10000000L};
        if (syscall(SYS_rt_sigtimedwait, &cont, nullptr, &ts, NSIG / 8) == SIGCONT &&
            g_stopping.load() == 0) {
            note_outside_continue();
        }
    }
}

// The signal plan: the switch request, the eight lines, the hold signal and
// the masks built from them.
void set_up_signals() {
    hScheduleEvent = SIGCONT;
    signal(hScheduleEvent, SIG_DFL); // taken by a signal wait in the schedule thread
    sigemptyset(&scheduleSignalSet);
    sigaddset(&scheduleSignalSet, hScheduleEvent);
    sigemptyset(&interruptSignalSet);
    sigaddset(&interruptSignalSet, hScheduleEvent);
    for (int i = 0; i < 8; ++i) {
        interruptTable[i] = OSDummyISR;
        hInterruptEvent[i] = i == 0   ? SIGUSR1
                             : i == 1 ? SIGUSR2
                                      : __libc_current_sigrtmin() + 10 + i;
        install(hInterruptEvent[i], OSInterruptEventHandler, SA_RESTART);
        sigaddset(&interruptSignalSet, hInterruptEvent[i]);
    }
    g_critical_set = interruptSignalSet;
    sigaddset(&g_critical_set, g_hold_signal);
    install(g_hold_signal, hold_handler, SA_RESTART);
    // The service threads keep the terminal's keys blocked, so that they are
    // handled in the main thread and in tasks only.
    g_quiet_set = g_critical_set;
    for (int sig : {SIGINT, SIGTSTP, SIGHUP, SIGTERM}) {
        sigaddset(&g_quiet_set, sig);
    }
    pthread_sigmask(SIG_BLOCK, nullptr, &g_task_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&g_critical_set, sig) == 1) {
            sigdelset(&g_task_mask, sig);
        }
    }
}

void start_service_threads() {
    hScheduleThread = start_thread(g_threads[kScheduleId]);
    hInterruptThread = start_thread(g_threads[kInterruptId]);
    if (hScheduleThread <= 0 || hInterruptThread <= 0) {
        die("cannot create", " the port's service threads");
    }
    CPU_ZERO(&g_cpu0);
    CPU_SET(0, &g_cpu0);
    g_threads[kScheduleId].pinned.store(
        sched_setaffinity(hScheduleThread, sizeof g_cpu0, &g_cpu0) == 0);
    if (!g_threads[kScheduleId].pinned.load()) {
        puts("ERROR: Could not set processor affinity");
    }
    g_threads[kInterruptId].pinned.store(
        sched_setaffinity(hInterruptThread, sizeof g_cpu0, &g_cpu0) == 0);
}

// Nice -10 where the privilege allows it; without, the port works the same,
// only slower.
void raise_service_threads() {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(hScheduleThread), -10) != 0) {
        DBGPRINT(16u, "Setting hScheduleThread priority failed\n");
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(hInterruptThread), -10) != 0) {
        DBGPRINT(16u, "Setting hInterruptThread priority failed\n");
    }
}

void install_end_handlers() {
    register_exit_handler();
    register_fork_handlers();
    install_unless_ignored(SIGINT, CtrlBreakHandler);
    install_unless_ignored(SIGTSTP, CtrlBreakHandler);
    // A closed terminal (SIGHUP) or a plain kill (SIGTERM) end the system as
    // the interrupt key does.
    install_unless_ignored(SIGHUP, end_request_handler);
    install_unless_ignored(SIGTERM, end_request_handler);
    keys_init();
}

} // namespace os_cpu_impl
