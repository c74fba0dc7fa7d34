/*
 * port_threads.cpp - the threads of the Linux port: their records, stacks,
 * library descriptors and creation.
 *
 * Every port thread is made with clone() as a thread group of its own
 * (CLONE_VM, CLONE_FS, CLONE_FILES, CLONE_SIGHAND, no CLONE_THREAD), so that
 * a stop signal holds that one thread and nothing else. Each is a child of
 * the main thread (a task that creates a task passes CLONE_PARENT), sends no
 * signal when it ends (the watcher collects it with __WCLONE) and asks for
 * SIGKILL when the main thread dies: a program killed outright leaves no
 * thread behind.
 *
 * Library state. Each clone()d thread gets, through CLONE_SETTLS, the thread
 * descriptor of a library thread created for it and kept parked with every
 * signal blocked: errno, stdio locking, malloc and localtime then work per
 * thread. The service threads use no stdio or malloc in their loops.
 *
 * Stacks are mapped once per record and never freed; below each lies a
 * region that faults on access (kGuardSize), and each thread has an
 * alternate signal stack for the fatal handler.
 */
#include <asm/ldt.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "port_internal.h"

namespace os_cpu_impl {

PortThread g_threads[kThreadCount];
thread_local PortThread *tl_self = nullptr;

namespace {

constexpr size_t kAltStackSize = 64u * 1024u;    // fatal handler after an overflow
constexpr size_t kHelperStackSize = 64u * 1024u; // the parked library threads

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// bytes usable above guard bytes that fault on access.
unsigned char *map_guarded(size_t bytes, size_t guard) {
    void *p =
        mmap(nullptr, guard + bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        die("out of memory", " for a thread stack");
    }
    auto *lo = static_cast<unsigned char *>(p);
    if (mprotect(lo + guard, bytes, PROT_READ | PROT_WRITE) != 0) {
        die("out of memory", " for a thread stack");
    }
    return lo;
}

void *helper_main(void *) {
    prctl(PR_SET_NAME, "orvalk-park", 0, 0, 0);
    park_forever();
}

// A library thread whose descriptor the clone()d thread of record t uses. It
// waits for ever with every signal blocked and never touches that descriptor.
void create_helper(PortThread &t) {
    if (t.has_helper) {
        return;
    }
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kHelperStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t.helper, &attr, helper_main, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        die("cannot create", " a library thread for a port thread");
    }
    t.has_helper = true;
}

void name_thread(const PortThread &t) {
    char name[16];
    switch (t.kind) {
    case Kind::Schedule:
        std::snprintf(name, sizeof name, "orvalk-sched");
        break;
    case Kind::Interrupt:
        std::snprintf(name, sizeof name, "orvalk-irq");
        break;
    case Kind::Task:
        std::snprintf(name, sizeof name, "task-%u", t.prio);
        break;
    case Kind::Main:
        return;
    }
    set_thread_name(name);
}

int thread_entry(void *p) {
    auto *t = static_cast<PortThread *>(p);
    tl_self = t;
    // End with the main thread, also when it is killed outright; if it is
    // already gone, end now.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (static_cast<int>(syscall(SYS_getppid)) != g_main_pid) {
        syscall(SYS_exit, 0);
    }
    set_alt_stack(*t);
    sanitizer_thread_started(t->stack_lo, kStackSize);
    name_thread(*t);
    switch (t->kind) {
    case Kind::Schedule:
        OSScheduleThread(0);
        break;
    case Kind::Interrupt:
        OSInterruptThread(0);
        break;
    case Kind::Task:
        run_task(t);
        break;
    case Kind::Main:
        break;
    }
    return 0;
}

void *thread_tls(PortThread &t, struct user_desc *desc) {
#if defined(__x86_64__)
    (void)desc;
    return reinterpret_cast<void *>(t.helper);
#else
    unsigned short gs = 0;
    __asm__ volatile("movw %%gs, %0" : "=r"(gs));
    *desc = {};
    desc->entry_number = gs >> 3u;
    desc->base_addr = static_cast<unsigned int>(t.helper);
    desc->limit = 0xfffffu;
    desc->seg_32bit = 1u;
    desc->limit_in_pages = 1u;
    desc->useable = 1u;
    return desc;
#endif
}

} // namespace

void init_records(int main_tid) {
    for (int i = 0; i < kThreadCount; ++i) {
        g_threads[i].id = i;
        g_threads[i].kind = i < kTaskSlots     ? Kind::Task
                            : i == kMainId     ? Kind::Main
                            : i == kScheduleId ? Kind::Schedule
                                               : Kind::Interrupt;
    }
    PortThread &m = g_threads[kMainId];
    m.tid.store(main_tid);
    m.run.store(1);
    tl_self = &m;
    size_t page = page_size();
    m.alt_lo = map_guarded(kAltStackSize, page) + page;
    set_alt_stack(m);
    allocate_stacks(g_threads[kScheduleId]);
    allocate_stacks(g_threads[kInterruptId]);
}

void set_alt_stack(PortThread &t) {
    stack_t ss{};
    ss.ss_sp = t.alt_lo;
    ss.ss_size = kAltStackSize;
    sigaltstack(&ss, nullptr);
}

void allocate_stacks(PortThread &t) {
    if (t.stack_lo != nullptr) {
        return;
    }
    t.guard_lo = map_guarded(kStackSize, kGuardSize);
    t.stack_lo = t.guard_lo + kGuardSize;
    size_t page = page_size();
    t.alt_lo = map_guarded(kAltStackSize, page) + page;
    sanitizer_stack_made(t.stack_lo, kStackSize);
}

// Library threads for every record, at start-up, so that creating a task
// later calls no allocator.
void create_helpers() {
    for (auto &t : g_threads) {
        if (t.kind != Kind::Main) {
            create_helper(t);
        }
    }
}

// Starts the thread of record t; returns its Linux id, or -1.
int start_thread(PortThread &t) {
    allocate_stacks(t);
    create_helper(t);
    sanitizer_stack_reused(t.stack_lo, kStackSize);
    sanitizer_stack_reused(t.alt_lo, kAltStackSize);
    std::memset(t.stack_lo, kStackPaint, kStackSize);
    t.tid.store(0);
    t.ctid.store(-1);
    t.reaped.store(0);
    t.ending.store(0);
    t.busy.store(0);
    t.stopped.store(0);
    t.parked.store(0);
    int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND; // 0xf00, no exit signal
    flags |= CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    if (static_cast<int>(syscall(SYS_getpid)) != g_main_pid) {
        flags |= CLONE_PARENT; // a task creating a task: the main thread stays the parent
    }
    struct user_desc desc;
    void *tls = thread_tls(t, &desc);
    // The new thread starts with every signal blocked and opens its own mask
    // once it knows what it is.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int tid = clone(thread_entry, t.stack_lo + kStackSize, flags, &t,
                    reinterpret_cast<int *>(&t.tid), tls, reinterpret_cast<int *>(&t.ctid));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (tid <= 0) {
        t.ctid.store(0);
        t.reaped.store(1);
        return -1;
    }
    t.tid.store(tid);
    return tid;
}

void task_label(const PortThread &t, char *buf, size_t n) {
    const OS_TCB &tcb = OSTCBTbl[t.id];
    const char *name = reinterpret_cast<const char *>(tcb.OSTCBTaskName);
    size_t len = strnlen(name, OS_TASK_NAME_SIZE);
    if (len != 0u && len < OS_TASK_NAME_SIZE && std::strcmp(name, "?") != 0) {
        std::snprintf(buf, n, "%s", name);
    } else {
        std::snprintf(buf, n, "task-%u", t.prio);
    }
}

// A task thread's Linux name (ps, top, /proc/<tid>/comm) follows its task:
// the text of task_label. Linux lets a thread rename only its own thread
// group, so the task's thread does it itself, when it first runs and each
// time it comes back from a switch it asked for (OSCtxSw), if the control
// block's name has changed since: one compare per such switch, one system
// call per change of name. pre: the calling thread is the active task t.
void follow_task_name(PortThread *t) {
    const INT8U *name = OSTCBTbl[t->id].OSTCBTaskName;
    if (t->named && std::memcmp(t->shown_name, name, sizeof t->shown_name) == 0) {
        return;
    }
    std::memcpy(t->shown_name, name, sizeof t->shown_name);
    t->named = true;
    char label[OS_TASK_NAME_SIZE + 8u];
    task_label(*t, label, sizeof label);
    label[15] = '\0'; // the kernel keeps 15 characters
    set_thread_name(label);
}

// The body of every task thread: wait, without running any of the task's
// code, until the schedule thread continues the thread; a continue is a
// futex word, so one sent before the wait begins is not lost.
void run_task(PortThread *t) {
    t->named = false; // the record may have served a deleted task
    t->parked.store(1);
    while (t->run.load() == 0) {
        futex_wait(&t->run, 0);
    }
    t->parked.store(0);
    virtualInterruptFlag = 1u;
    follow_task_name(t);
    pthread_sigmask(SIG_SETMASK, &g_task_mask, nullptr);
    block_keys(); // the main thread takes the terminal's keys (port_keys.cpp)
    t->masked = false;
    t->fn(t->arg);
    die("task returned", " from its function");
}

} // namespace os_cpu_impl
