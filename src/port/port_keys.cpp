/*
 * port_keys.cpp - the terminal's keys and the ends sent to the process
 * group, in tasks.
 *
 * The terminal sends the interrupt and stop keys to every process of its
 * foreground group, and a kill to the group reaches every one of its
 * processes too; each task is a process (a thread group) of its own, and
 * the handlers are shared. A handler run in a task would end its poll,
 * sleep or accept with EINTR, where the stop key leaves a thread of a plain
 * program alone: there the key reaches the program once, in its main
 * thread. So a task keeps these signals blocked (the key set: SIGINT,
 * SIGTSTP, SIGHUP and SIGTERM, those of them the port handles), and the main
 * thread, which leaves them open, takes them for the whole system. What
 * stays pending in a task is the copy the main thread has already handled.
 *
 * What a task starts must not inherit the block: a fork() child and a
 * _Fork() child open the set first thing, a vfork() child before its exec,
 * and posix_spawn gives the child the task's mask without it. system() and
 * popen() spawn inside the library, so the task opens the set for the length
 * of the call (a key that arrives meanwhile ends a wait of that call, which
 * the library makes again). A host thread a task starts keeps the block, as
 * a plain program's threads leave the keys to its main thread.
 *
 * A task that sends one of these signals to its own process (kill with its
 * getpid()) means the program: it goes to the main thread.
 */
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "port_internal.h"

namespace os_cpu_impl {
namespace {

sigset_t g_key_set; // empty until keys_init

bool in_task() { return tl_self != nullptr && tl_self->kind == Kind::Task; }

void open_in_child() { change_mask(SIG_UNBLOCK, &g_key_set); }

} // namespace

// After the end signals' handlers are installed: the keys the port handles,
// less those the program was started with blocked (they stay blocked
// everywhere, as in a plain program).
void keys_init() {
    sigemptyset(&g_key_set);
    for (int sig : {SIGINT, SIGTSTP, SIGHUP, SIGTERM}) {
        struct sigaction sa {};
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN &&
            sa.sa_handler != SIG_DFL && sigismember(&g_task_mask, sig) == 0) {
            sigaddset(&g_key_set, sig);
        }
    }
    pthread_atfork(nullptr, nullptr, open_in_child);
}

void block_keys() { change_mask(SIG_BLOCK, &g_key_set); }

void open_keys_in_child() { open_in_child(); }

bool is_key(int sig) { return sig > 0 && sig < NSIG && sigismember(&g_key_set, sig) == 1; }

// The attributes posix_spawn gets from a task: the caller's, or none, with
// the child's mask set to the task's own without the key set. A caller that
// sets the child's mask itself keeps it.
const posix_spawnattr_t *spawn_attr_for_task(const posix_spawnattr_t *attr,
                                             posix_spawnattr_t *own) {
    short flags = 0;
    if (!in_task() || (attr != nullptr && (posix_spawnattr_getflags(attr, &flags) != 0 ||
                                           (flags & POSIX_SPAWN_SETSIGMASK) != 0))) {
        return attr;
    }
    if (attr != nullptr) {
        *own = *attr;
    } else if (posix_spawnattr_init(own) != 0) {
        return attr;
    }
    sigset_t mask;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, NSIG / 8);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&g_key_set, sig) == 1) {
            sigdelset(&mask, sig);
        }
    }
    posix_spawnattr_setsigmask(own, &mask);
    posix_spawnattr_setflags(own, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK));
    return own;
}

KeysOpen::KeysOpen() : open(in_task()) {
    if (open) {
        change_mask(SIG_UNBLOCK, &g_key_set);
    }
}

KeysOpen::~KeysOpen() {
    if (open) {
        change_mask(SIG_BLOCK, &g_key_set);
    }
}

// kill() from a task: its own process id names the task's thread group,
// and a key signal sent there means the program.
pid_t kill_target(pid_t pid, int sig) {
    if (in_task() && is_key(sig) && pid == tl_self->tid.load() && g_main_pid > 0) {
        return g_main_pid;
    }
    return pid;
}

} // namespace os_cpu_impl

using namespace os_cpu_impl;

extern "C" {

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
    ORVALK_NEXT(posix_spawn);
    posix_spawnattr_t own;
    return real(pid, path, actions, spawn_attr_for_task(attr, &own), argv, envp);
}

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
    ORVALK_NEXT(posix_spawnp);
    posix_spawnattr_t own;
    return real(pid, file, actions, spawn_attr_for_task(attr, &own), argv, envp);
}

int system(const char *command) {
    ORVALK_NEXT(system);
    KeysOpen keys;
    return real(command);
}

FILE *popen(const char *command, const char *type) {
    ORVALK_NEXT(popen);
    KeysOpen keys;
    return real(command, type);
}

pid_t _Fork() noexcept {
    ORVALK_NEXT(_Fork);
    pid_t pid = real();
    if (pid == 0) {
        open_keys_in_child();
    }
    return pid;
}

int kill(pid_t pid, int sig) noexcept {
    ORVALK_NEXT(kill);
    return real(kill_target(pid, sig), sig);
}

} // extern "C"
