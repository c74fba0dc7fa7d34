/*
 * port_mask.cpp - a thread's signal mask: what a critical section blocks,
 * what a task's mask owes after a switch, and the host calls that settle it
 * first.
 *
 * A critical section blocks the interrupt signals in the thread that enters
 * it and unblocks them when it leaves; the interrupt and schedule threads
 * keep them blocked for good and are left alone. Each thread knows whether
 * the port has them blocked in its mask (PortThread::masked), so a disable
 * that finds them blocked already makes no system call: its mask is what the
 * call would make it.
 *
 * After a switch. A task that asked for a switch (OSCtxSw) is continued with
 * the flag at 1: the schedule thread hands the processor over with
 * interrupts enabled. Its own leave after the switch therefore finds the flag
 * at 1 and changes no mask, and the interrupt signals stay blocked in it
 * until its next critical section, whose disable then has nothing to do and
 * whose enable unblocks them. A task that pends and is given the processor
 * back thus enters its second critical section with no system call; one that
 * returns to its application runs it with the interrupt signals blocked, the
 * unblock owed. Nothing of the port depends on them there: the lines are
 * sent to the interrupt thread, SIGCONT has no handler in a task, and a task
 * held by stop signals does not block the hold signal (it takes that signal
 * only when the system ends, to stand still for good, owed unblock or not).
 *
 * What the owed unblock would show, and where it is paid first (settle_mask,
 * one system call, in the task):
 *   - a program the task starts inherits its mask: fork (before the fork),
 *     posix_spawn, posix_spawnp, system and popen; an exec in a vfork()
 *     child unblocks them in the child alone, which shares the task's memory;
 *   - a host thread the task starts inherits it: pthread_create;
 *   - a line signal the task sends itself (raise, kill, killpg, sigqueue to
 *     its own group) would wait in its mask instead of reaching the
 *     interrupt thread at once.
 * A task's own pthread_sigmask shows the mask as it is, the owed unblock
 * included, as the flag's rules make it.
 *
 * Held through the hold signal's handler (a debugger traced the program at
 * OSInit), a task blocks the hold signal in its critical sections and must
 * not run its application with it blocked, or no hold could take it there:
 * it pays at once, and every disable blocks.
 */
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>

#include "port_internal.h"

namespace os_cpu_impl {
namespace {

// Each wrapper's library function, found at OSInit (mask_init); one called
// before OSInit finds it then.
#define ORVALK_SETTLED(X)                                                                          \
    X(posix_spawn)                                                                                 \
    X(posix_spawnp)                                                                                \
    X(system)                                                                                      \
    X(popen)                                                                                       \
    X(pthread_create)                                                                              \
    X(raise)                                                                                       \
    X(kill)                                                                                        \
    X(killpg)                                                                                      \
    X(sigqueue)
#define ORVALK_SLOT(name) std::atomic<void *> next_##name{nullptr};
ORVALK_SETTLED(ORVALK_SLOT)
#undef ORVALK_SLOT

template <typename F> F resolved(std::atomic<void *> &slot, const char *name) {
    void *sym = slot.load();
    if (sym == nullptr) {
        sym = dlsym(RTLD_NEXT, name);
        if (sym == nullptr) {
            die("the C library lacks ", name);
        }
        slot.store(sym);
    }
    F fn;
    std::memcpy(&fn, &sym, sizeof fn);
    return fn;
}

#define ORVALK_NEXT(name) const auto real = resolved<decltype(&::name)>(next_##name, #name)

// The calling task owes the unblock of a switch: outside a critical section
// with the interrupt signals still blocked by the port.
bool owes_unblock(const PortThread *self) {
    return self != nullptr && self->kind == Kind::Task && self->masked &&
           virtualInterruptFlag == 1u;
}

} // namespace

void leave_after_switch(PortThread *self) {
    if (g_hold_by_signal && self->masked) {
        unblock_critical(self);
    }
    leave_busy(self);
}

void settle_mask() {
    PortThread *self = tl_self;
    if (owes_unblock(self)) {
        unblock_critical(self);
    }
}

void settle_child_mask() {
    PortThread *self = tl_self;
    if (owes_unblock(self)) {
        pthread_sigmask(SIG_UNBLOCK, critical_set_of(self), nullptr); // the child's own mask
    }
}

void mask_init() {
#define ORVALK_RESOLVE(name) (void)resolved<void (*)()>(next_##name, #name);
    ORVALK_SETTLED(ORVALK_RESOLVE)
#undef ORVALK_RESOLVE
}

} // namespace os_cpu_impl

using namespace os_cpu_impl;

extern "C" {

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
    ORVALK_NEXT(posix_spawn);
    settle_mask();
    return real(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
    ORVALK_NEXT(posix_spawnp);
    settle_mask();
    return real(pid, file, actions, attr, argv, envp);
}

int system(const char *command) {
    ORVALK_NEXT(system);
    settle_mask();
    return real(command);
}

FILE *popen(const char *command, const char *type) {
    ORVALK_NEXT(popen);
    settle_mask();
    return real(command, type);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) noexcept {
    ORVALK_NEXT(pthread_create);
    settle_mask();
    return real(thread, attr, start, arg);
}

int raise(int sig) noexcept {
    ORVALK_NEXT(raise);
    settle_mask();
    return real(sig);
}

int kill(pid_t pid, int sig) noexcept {
    ORVALK_NEXT(kill);
    settle_mask();
    return real(pid, sig);
}

int killpg(pid_t group, int sig) noexcept {
    ORVALK_NEXT(killpg);
    settle_mask();
    return real(group, sig);
}

int sigqueue(pid_t pid, int sig, const union sigval value) noexcept {
    ORVALK_NEXT(sigqueue);
    settle_mask();
    return real(pid, sig, value);
}

} // extern "C"
