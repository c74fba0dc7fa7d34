// fdwait.cpp - the task side of a wait for a host descriptor, and the line
// handler that ends it. A wait claims a slot of the table
// (fdwait_internal.h), arms it for the watcher and pends on the slot's own
// semaphore; the watcher moves a ready slot to FIRED and raises the line;
// the handler here posts every FIRED slot's semaphore. After the pend the
// task reads what poll found and frees the slot. A timeout that races the
// wake-up is settled by the slot's phase: a slot that fired is a ready
// result, and a post already made is taken back from the semaphore, so
// the count is 0 again for the slot's next wait.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fdwait_internal.h"
#include "os_cpu.h"

namespace orvalk_fdwait {

Slot g_slots[FDWAIT_MAX];
int g_wake_fd = -1;

namespace {

bool g_ready_to_wait; // FdWaitInit has succeeded

// The line's handler: every wait the watcher found ready is posted.
void line_isr() {
    for (Slot &s : g_slots) {
        std::uint32_t w = s.state.load(std::memory_order_acquire);
        if (phase_of(w) == kFired && s.state.compare_exchange_strong(w, (w & ~kPhaseMask) | kPosted,
                                                                     std::memory_order_acq_rel)) {
            (void)OSSemPost(s.sem);
        }
    }
}

// A free slot, claimed for a new generation; null when every slot is taken.
// Tasks claim one at a time, but a task can be pre-empted between its look
// and its claim: the compare-and-swap settles it.
Slot *claim(std::uint32_t &w) {
    for (Slot &s : g_slots) {
        std::uint32_t cur = s.state.load(std::memory_order_acquire);
        if (phase_of(cur) != kFree) {
            continue;
        }
        std::uint32_t next = word((cur >> 3) + 1u, kClaimed);
        if (s.state.compare_exchange_strong(cur, next, std::memory_order_acq_rel)) {
            w = next;
            return &s;
        }
    }
    return nullptr;
}

// After the pend: true when the descriptor was found ready (whatever the
// pend said), with what poll found in rev; the slot is free again after it.
// The slot is taken back in one exchange, since the line's handler may run
// between any two steps of the task: whichever phase it was in, nobody acts
// on it any more (the watcher and the handler pass over CLAIMED).
bool settle(Slot &s, std::uint32_t gen, short &rev) {
    std::uint32_t was = s.state.exchange(word(gen, kClaimed), std::memory_order_acq_rel);
    bool found = phase_of(was) != kArmed;
    if (phase_of(was) == kPosted) {
        // A pend that timed out just as the post came leaves the count at 1.
        (void)OSSemAccept(s.sem);
    }
    rev = s.revents.load(std::memory_order_relaxed);
    s.state.store(word(gen, kFree), std::memory_order_release);
    if (!found) {
        wake_watcher(); // it stops polling the descriptor
    }
    return found;
}

// errno of a descriptor poll found failed.
int failure_of(int fd, short rev, short want) {
    if ((rev & POLLNVAL) != 0) {
        return EBADF;
    }
    if ((rev & POLLERR) != 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr != 0) {
            return soerr;
        }
        return (want & POLLOUT) != 0 ? EPIPE : EIO;
    }
    return EPIPE; // POLLHUP, and only writing was asked for
}

INT8U result_of(int fd, short rev, short want, INT8U *ready) {
    bool hup_readable = (rev & POLLHUP) != 0 && (want & POLLIN) != 0;
    if ((rev & (POLLNVAL | POLLERR)) != 0 || ((rev & POLLHUP) != 0 && !hup_readable)) {
        errno = failure_of(fd, rev, want);
        return FDWAIT_ERR_HOST;
    }
    INT8U got = 0;
    if ((rev & (POLLIN | POLLPRI)) != 0 || hup_readable) {
        got |= FDWAIT_READ;
    }
    if ((rev & POLLOUT) != 0) {
        got |= FDWAIT_WRITE;
    }
    if (ready != nullptr) {
        *ready = got;
    }
    return OS_ERR_NONE;
}

INT8U check_wait(int fd, INT8U events) {
    if (!g_ready_to_wait) {
        return FDWAIT_ERR_STATE;
    }
    if (events == 0u || (events & ~(FDWAIT_READ | FDWAIT_WRITE)) != 0u) {
        return OS_ERR_INVALID_OPT;
    }
    if (OSIntNesting > 0u) {
        return OS_ERR_PEND_ISR;
    }
    if (OSLockNesting > 0u) {
        return OS_ERR_PEND_LOCKED;
    }
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
        errno = EBADF;
        return FDWAIT_ERR_HOST;
    }
    return OS_ERR_NONE;
}

// Undoes a part-made FdWaitInit.
void release(unsigned made) {
    INT8U err;
    for (unsigned i = 0; i < made; ++i) {
        (void)OSSemDel(g_slots[i].sem, OS_DEL_ALWAYS, &err);
        g_slots[i].sem = nullptr;
    }
    if (g_wake_fd >= 0) {
        close(g_wake_fd);
        g_wake_fd = -1;
    }
}

} // namespace

} // namespace orvalk_fdwait

using namespace orvalk_fdwait;

extern "C" INT8U FdWaitInit(INT8U line) {
    if (g_ready_to_wait || OSRunning != 0u || hInterruptThread == 0) {
        return FDWAIT_ERR_STATE;
    }
    if (line == 0u || line > 7u || PC_IntVectGet(line) != reinterpret_cast<void *>(OSDummyISR)) {
        return FDWAIT_ERR_LINE;
    }
    for (unsigned i = 0; i < FDWAIT_MAX; ++i) {
        g_slots[i].sem = OSSemCreate(0u);
        if (g_slots[i].sem == nullptr) {
            release(i);
            return OS_ERR_PEVENT_NULL;
        }
        INT8U name[] = "fdwait";
        INT8U err;
        OSEventNameSet(g_slots[i].sem, name, &err); // how the recorder shows the wait
    }
    g_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int rc = g_wake_fd < 0 ? errno : start_watcher(line);
    if (rc != 0) {
        release(FDWAIT_MAX);
        errno = rc;
        return FDWAIT_ERR_HOST;
    }
    PC_IntVectSet(line, line_isr);
    g_ready_to_wait = true;
    return OS_ERR_NONE;
}

extern "C" INT8U FdWait(int fd, INT8U events, INT16U timeout, INT8U *ready) {
    INT8U err = check_wait(fd, events);
    if (err != OS_ERR_NONE) {
        return err;
    }
    std::uint32_t w = 0;
    Slot *s = claim(w);
    if (s == nullptr) {
        return FDWAIT_ERR_FULL;
    }
    short want = static_cast<short>(((events & FDWAIT_READ) != 0u ? POLLIN : 0) |
                                    ((events & FDWAIT_WRITE) != 0u ? POLLOUT : 0));
    s->fd.store(fd, std::memory_order_relaxed);
    s->events.store(want, std::memory_order_relaxed);
    std::uint32_t gen = w >> 3;
    s->state.store(word(gen, kArmed), std::memory_order_release);
    wake_watcher();
    OSSemPend(s->sem, timeout, &err);
    short rev = 0;
    if (!settle(*s, gen, rev)) {
        return err == OS_ERR_NONE ? OS_ERR_TIMEOUT : err;
    }
    return result_of(fd, rev, want, ready);
}
