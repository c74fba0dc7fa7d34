/*
 * port_refused.cpp - the calls that would change one thread group of the
 * running system only, refused after OSInit with one line: exec (each port
 * thread is a thread group of its own: the new program would run on beside
 * the old system) and the credential changes (each thread group has its own
 * credentials). Before OSInit, and in a child made by fork() or vfork(),
 * where the system does not run, they pass.
 */
#include <errno.h>
#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

#include "port_internal.h"

namespace os_cpu_impl {
namespace {

template <typename F, typename... A> int pass_or_refuse(Replaced r, A... args) {
    if (g_inited.load() != 0 && g_forked.load() == 0) {
        say(2,
            "Orvalk: %s() refused: each thread of the running system has its own credentials, and "
            "the change would reach only the caller; change them before OSInit\n",
            replaced_name(r));
        errno = EPERM;
        return -1;
    }
    return library_as<F>(r)(args...);
}

// exec in the running system would replace only the caller's thread group
// (each port thread is one): the new program would run on beside the old
// system, held and continued as if it were the task. Refused with a line; a
// child made by fork() or vfork(), where the system does not run, may exec.
bool exec_refused(const char *name) {
    if (g_inited.load() == 0 || g_forked.load() != 0) {
        return false;
    }
    int group = static_cast<int>(syscall(SYS_getpid));
    if (group != g_main_pid && find_thread(group) == nullptr) {
        open_keys_in_child(); // a vfork() child: not a thread group of the system
        return false;
    }
    say(2,
        "Orvalk: %s() refused: it would replace only the calling thread of the running system; "
        "start programs with posix_spawn or system, or fork and exec in the child\n",
        name);
    errno = EPERM;
    return true;
}

// Most arguments execl and its kin take, the null included (the library's
// own take as many as the stack holds; this is far above any real use).
constexpr int kMaxExecArgs = 1024;

// The arguments of execl and its kin up to their null, into v; ap is left
// at what follows the null. False (E2BIG) when there are more than v holds.
bool arg_vector(const char *first, va_list *ap, char *(&v)[kMaxExecArgs]) {
    v[0] = const_cast<char *>(first);
    for (int i = 0; v[i] != nullptr; ++i) {
        if (i + 1 == kMaxExecArgs) {
            errno = E2BIG;
            return false;
        }
        v[i + 1] = va_arg(*ap, char *);
    }
    return true;
}

} // namespace
} // namespace os_cpu_impl

using os_cpu_impl::pass_or_refuse;

extern "C" {

// The exec family (the library's variadic forms do not go through execve).
int execve(const char *path, char *const argv[], char *const envp[]) noexcept {
    if (os_cpu_impl::exec_refused("execve")) {
        return -1;
    }
    return os_cpu_impl::library_as<decltype(&execve)>(os_cpu_impl::kReplaced_execve)(path, argv,
                                                                                     envp);
}
int execv(const char *path, char *const argv[]) noexcept {
    if (os_cpu_impl::exec_refused("execv")) {
        return -1;
    }
    return os_cpu_impl::library_as<decltype(&execv)>(os_cpu_impl::kReplaced_execv)(path, argv);
}
int execvp(const char *file, char *const argv[]) noexcept {
    if (os_cpu_impl::exec_refused("execvp")) {
        return -1;
    }
    return os_cpu_impl::library_as<decltype(&execvp)>(os_cpu_impl::kReplaced_execvp)(file, argv);
}
int execvpe(const char *file, char *const argv[], char *const envp[]) noexcept {
    if (os_cpu_impl::exec_refused("execvpe")) {
        return -1;
    }
    return os_cpu_impl::library_as<decltype(&execvpe)>(os_cpu_impl::kReplaced_execvpe)(file, argv,
                                                                                       envp);
}
int fexecve(int fd, char *const argv[], char *const envp[]) noexcept {
    if (os_cpu_impl::exec_refused("fexecve")) {
        return -1;
    }
    return os_cpu_impl::library_as<decltype(&fexecve)>(os_cpu_impl::kReplaced_fexecve)(fd, argv,
                                                                                       envp);
}
int execl(const char *path, const char *arg, ...) noexcept {
    va_list ap;
    va_start(ap, arg);
    char *v[os_cpu_impl::kMaxExecArgs];
    bool ok = os_cpu_impl::arg_vector(arg, &ap, v);
    va_end(ap);
    return ok ? execv(path, v) : -1;
}
int execlp(const char *file, const char *arg, ...) noexcept {
    va_list ap;
    va_start(ap, arg);
    char *v[os_cpu_impl::kMaxExecArgs];
    bool ok = os_cpu_impl::arg_vector(arg, &ap, v);
    va_end(ap);
    return ok ? execvp(file, v) : -1;
}
int execle(const char *path, const char *arg, ...) noexcept {
    va_list ap;
    va_start(ap, arg);
    char *v[os_cpu_impl::kMaxExecArgs];
    bool ok = os_cpu_impl::arg_vector(arg, &ap, v);
    char *const *envp = ok ? va_arg(ap, char *const *) : nullptr;
    va_end(ap);
    return ok ? execve(path, v, envp) : -1;
}

int setuid(uid_t uid) noexcept {
    return pass_or_refuse<int (*)(uid_t)>(os_cpu_impl::kReplaced_setuid, uid);
}
int setgid(gid_t gid) noexcept {
    return pass_or_refuse<int (*)(gid_t)>(os_cpu_impl::kReplaced_setgid, gid);
}
int seteuid(uid_t uid) noexcept {
    return pass_or_refuse<int (*)(uid_t)>(os_cpu_impl::kReplaced_seteuid, uid);
}
int setegid(gid_t gid) noexcept {
    return pass_or_refuse<int (*)(gid_t)>(os_cpu_impl::kReplaced_setegid, gid);
}
int setreuid(uid_t r, uid_t e) noexcept {
    return pass_or_refuse<int (*)(uid_t, uid_t)>(os_cpu_impl::kReplaced_setreuid, r, e);
}
int setregid(gid_t r, gid_t e) noexcept {
    return pass_or_refuse<int (*)(gid_t, gid_t)>(os_cpu_impl::kReplaced_setregid, r, e);
}
int setresuid(uid_t r, uid_t e, uid_t s) noexcept {
    return pass_or_refuse<int (*)(uid_t, uid_t, uid_t)>(os_cpu_impl::kReplaced_setresuid, r, e, s);
}
int setresgid(gid_t r, gid_t e, gid_t s) noexcept {
    return pass_or_refuse<int (*)(gid_t, gid_t, gid_t)>(os_cpu_impl::kReplaced_setresgid, r, e, s);
}
int setgroups(size_t n, const gid_t *list) noexcept {
    return pass_or_refuse<int (*)(size_t, const gid_t *)>(os_cpu_impl::kReplaced_setgroups, n,
                                                          list);
}
// The C library's own calls of setgroups do not pass through the one above.
int initgroups(const char *user, gid_t group) {
    return pass_or_refuse<int (*)(const char *, gid_t)>(os_cpu_impl::kReplaced_initgroups, user,
                                                        group);
}

} // extern "C"
