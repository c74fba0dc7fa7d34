/*
 * port_locks.cpp - the C library's locks that a task ended by the end of the
 * system may keep, and how the exit gets past them.
 *
 * A task is ended wherever it was held, possibly inside the C library with
 * one of its locks, which it then keeps for ever. Two of them the exit needs
 * whatever the application does:
 *  - a standard stream's (a task inside printf): the iostreams' static object
 *    flushes stdout, and the library flushes every stream. The three standard
 *    streams are switched to locking by the caller.
 *  - the lock of the library's list of streams (a task inside fopen, fclose
 *    or fflush(NULL)): every fclose and the flush of all streams take it. A
 *    probe with the ending thread's descriptor tries to take it; one that
 *    cannot within kListProbeMs finds it kept, and the lock is reset as the
 *    library resets it in a fork child, but only when no thread is left that
 *    could still give it back (a host thread of the main thread's group, or
 *    of the ending task's): a reset under a live holder would leave it
 *    miscounted and taken for good.
 * Other locks (another stream a task held, an allocator arena it shared with
 * the ending thread) are left to the end's watchdog.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include "port_internal.h"

// The library's lock of its list of streams: exported, not declared in its
// headers.
extern "C" {
void _IO_list_lock(void) noexcept;
void _IO_list_unlock(void) noexcept;
void _IO_list_resetlock(void) noexcept;
}

namespace os_cpu_impl {

namespace {

constexpr long kListProbeMs = 100;
constexpr long kProbeEndMs = 2000;

alignas(16) unsigned char g_probe_stack[16384];
std::atomic<int> g_probe_done{0};
std::atomic<int> g_probe_ctid{0}; // 1 while the probe lives
std::atomic<int> g_probe_tid{0};

void release_standard_streams() {
    for (FILE *f : {stdin, stdout, stderr}) {
        __fsetlocking(f, FSETLOCKING_BYCALLER);
    }
}

int probe_entry(void *) {
    // Ends with the main thread, also when it is killed outright.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (static_cast<int>(syscall(SYS_getppid)) != g_main_pid) {
        syscall(SYS_exit, 0);
    }
    _IO_list_lock();
    _IO_list_unlock();
    g_probe_done.store(1);
    futex_wake(&g_probe_done, 1);
    syscall(SYS_exit, 0);
    return 0;
}

bool probe_finished(long ms) {
    double end = monotonic_ms() + static_cast<double>(ms);
    while (g_probe_done.load() == 0) {
        double left = end - monotonic_ms();
        if (left <= 0.0) {
            return false;
        }
        futex_wait_for(&g_probe_done, 0, static_cast<long>(left) + 1);
    }
    return true;
}

bool probe_gone(long ms) {
    double end = monotonic_ms() + static_cast<double>(ms);
    while (g_probe_ctid.load() != 0 && monotonic_ms() < end) {
        futex_wait_shared_for(&g_probe_ctid, 1, 10);
    }
    return g_probe_ctid.load() == 0;
}

// The threads of a thread group, counted without the allocator (which an
// ended task may have kept too); -1 if they cannot be.
int count_threads(int pid) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/task", pid);
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    alignas(8) char buf[4096];
    int n = 0;
    long got;
    while ((got = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
        for (long off = 0; off < got;) {
            const auto *d = reinterpret_cast<const struct dirent64 *>(buf + off);
            n += d->d_name[0] != '.' ? 1 : 0;
            off += d->d_reclen;
        }
    }
    close(fd);
    return got < 0 ? -1 : n;
}

// Only the port's own threads are left that could hold a library lock: the
// main thread's group holds the main thread, the watcher and the library
// threads of the records (parked for good), and the caller's group, when it
// is a task's, the caller alone.
bool only_port_threads_left() {
    int known = 2;
    for (const PortThread &t : g_threads) {
        known += t.has_helper ? 1 : 0;
    }
    if (count_threads(g_main_pid) != known) {
        return false;
    }
    return static_cast<int>(syscall(SYS_getpid)) == g_main_pid ||
           count_threads(static_cast<int>(syscall(SYS_getpid))) == 1;
}

void free_stream_list() {
    g_probe_done.store(0);
    int tid = start_end_helper(probe_entry, g_probe_stack, sizeof g_probe_stack, &g_probe_ctid);
    if (tid <= 0) {
        return;
    }
    g_probe_tid.store(tid);
    if (probe_finished(kListProbeMs)) {
        return;
    }
    // The probe waits for the lock: it must be gone before the lock is
    // reset, or it could take it and never give it back.
    sys_tkill(tid, SIGKILL);
    if (probe_gone(kProbeEndMs) && only_port_threads_left()) {
        _IO_list_resetlock();
    }
}

} // namespace

void free_library_locks() {
    release_standard_streams();
    free_stream_list();
}

void end_lock_probe() {
    if (g_probe_ctid.load() != 0) {
        sys_tkill(g_probe_tid.load(), SIGKILL);
    }
}

} // namespace os_cpu_impl
