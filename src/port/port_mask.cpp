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
 * one system call, in the task, outside its critical sections):
 *   - a program the task starts inherits its mask: fork (before the fork),
 *     _Fork, posix_spawn, posix_spawnp, system and popen; an exec in a
 *     vfork() child unblocks them in the child alone, which shares the
 *     task's memory (and its record: a vfork child never writes `masked`);
 *   - a host thread the task starts inherits it: pthread_create,
 *     thrd_create;
 *   - a line signal the task sends itself (raise, kill, killpg, sigqueue,
 *     tgkill) would wait in its mask instead of reaching the interrupt
 *     thread at once;
 *   - the task's own pthread_sigmask and sigprocmask: a mask it saves then
 *     never holds the owed block, so restoring it later cannot bring the
 *     block back behind the port's knowledge.
 * Not covered: programs and threads started by a raw clone, and calls made
 * from a library loaded with dlopen that the program itself does not make.
 *
 * Held through the hold signal's handler (a debugger traced the program at
 * OSInit), a task blocks the hold signal in its critical sections and must
 * not run its application with it blocked, or no hold could take it there:
 * it unblocks at once when it leaves after a switch, and every disable
 * blocks.
 */
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <threads.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "port_internal.h"

namespace os_cpu_impl {
namespace {

// Each wrapper's library function, found when the program starts (and
// again at OSInit), so that no wrapper looks a symbol up in a signal
// handler; one still missing is looked up at its first call.
#define ORVALK_SETTLED(X)                                                                          \
    X(posix_spawn)                                                                                 \
    X(posix_spawnp)                                                                                \
    X(system)                                                                                      \
    X(popen)                                                                                       \
    X(_Fork)                                                                                       \
    X(pthread_create)                                                                              \
    X(thrd_create)                                                                                 \
    X(raise)                                                                                       \
    X(kill)                                                                                        \
    X(killpg)                                                                                      \
    X(sigqueue)                                                                                    \
    X(tgkill)                                                                                      \
    X(pthread_sigmask)                                                                             \
    X(sigprocmask)
#define ORVALK_SLOT(name) std::atomic<void *> next_##name{nullptr};
ORVALK_SETTLED(ORVALK_SLOT)
#undef ORVALK_SLOT

// The calling task owes the unblock of a switch: outside its critical
// sections (by its own busy mark: the flag is the whole processor's, and a
// handler that runs while the task waits inside OSCtxSw sees it at 1) with
// the interrupt signals still blocked by the port.
bool owes_unblock(const PortThread *self) {
    return self != nullptr && self->kind == Kind::Task && !g_hold_by_signal && self->masked &&
           self->busy.load(std::memory_order_relaxed) == 0;
}

void look_up_all() {
#define ORVALK_LOOK_UP(name)                                                                       \
    if (next_##name.load() == nullptr) {                                                           \
        next_##name.store(dlsym(RTLD_NEXT, #name));                                                \
    }
    ORVALK_SETTLED(ORVALK_LOOK_UP)
#undef ORVALK_LOOK_UP
}

__attribute__((constructor)) void look_up_at_start() { look_up_all(); }

} // namespace

void leave_after_switch(PortThread *self) {
    if (g_hold_by_signal) {
        unblock_critical(self); // whatever a handler did to the record meanwhile
    }
    leave_busy(self);
}

void settle_mask() {
    PortThread *self = tl_self;
    if (!owes_unblock(self)) {
        return;
    }
    if (sys_gettid() != self->tid.load()) {
        // A vfork() child: its own mask, and the parent's record left alone.
        syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, critical_set_of(self), nullptr, NSIG / 8);
        return;
    }
    unblock_critical(self);
}

void mask_init() { look_up_all(); }

} // namespace os_cpu_impl

using namespace os_cpu_impl;

extern "C" {

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
    ORVALK_NEXT(posix_spawn);
    settle_mask();
    posix_spawnattr_t own;
    return real(pid, path, actions, spawn_attr_for_task(attr, &own), argv, envp);
}

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
    ORVALK_NEXT(posix_spawnp);
    settle_mask();
    posix_spawnattr_t own;
    return real(pid, file, actions, spawn_attr_for_task(attr, &own), argv, envp);
}

int system(const char *command) {
    ORVALK_NEXT(system);
    settle_mask();
    KeysOpen keys;
    return real(command);
}

FILE *popen(const char *command, const char *type) {
    ORVALK_NEXT(popen);
    settle_mask();
    KeysOpen keys;
    return real(command, type);
}

pid_t _Fork() noexcept {
    ORVALK_NEXT(_Fork);
    settle_mask();
    pid_t pid = real();
    if (pid == 0) {
        open_keys_in_child();
    }
    return pid;
}

int thrd_create(thrd_t *thread, thrd_start_t start, void *arg) {
    ORVALK_NEXT(thrd_create);
    settle_mask();
    return real(thread, start, arg);
}

int tgkill(pid_t group, pid_t tid, int sig) {
    ORVALK_NEXT(tgkill);
    settle_mask();
    return real(group, tid, sig);
}

int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) noexcept {
    ORVALK_NEXT(pthread_sigmask);
    settle_mask();
    return real(how, set, old);
}

int sigprocmask(int how, const sigset_t *set, sigset_t *old) noexcept {
    ORVALK_NEXT(sigprocmask);
    settle_mask();
    return real(how, set, old);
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
    return real(kill_target(pid, sig), sig);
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
