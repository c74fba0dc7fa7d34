/*
 * port_alloc.cpp - the C library's allocator in a task: never held halfway
 * through a call.
 *
 * The allocator keeps locks of its own that the kernel cannot see: an
 * arena's lock is taken inside malloc and inside a free of one of the arena's
 * blocks. A task held there (stopped by an interrupt that readies a task of
 * higher priority) keeps the lock, and the next task that needs that arena
 * waits on it for ever: it owns the processor, so the holder never runs
 * again. That next task need not share the arena: a consumer that frees a
 * message its producer allocated takes the producer's arena lock.
 *
 * On a processor of its own, an application's allocator is serialised with
 * the kernel's scheduling (a scheduler lock around it). Here every call of
 * the allocator family that a task makes is marked busy, as a critical
 * section is (port_handover.cpp): a service thread that wants the processor
 * lets the call finish, and the task gives the processor up as it returns
 * (leave_busy). No signal mask changes: an interrupt waits at most for one
 * allocator call. A call made inside a critical section is busy already and
 * leaves it so. Threads that are not tasks (the main thread, the service
 * threads, a thread a task started) call the library directly.
 *
 * The allocator's other calls that take its locks are marked the same way:
 * its statistics and settings (mallinfo, mallinfo2, mallopt, malloc_info,
 * malloc_stats), and fork(), which takes every arena lock from its prepare
 * handlers to its parent handlers.
 *
 * Each wrapper calls the next definition in the program's search order: the
 * C library's, or an allocator loaded ahead of it (a sanitizer's). Looking it
 * up may itself allocate or free (the look-up's error text): such calls,
 * made by the same thread meanwhile, are served from a static buffer and
 * never handed to an allocator that did not make the block (a free then
 * does nothing). The wrappers are weak: a program that brings an allocator
 * of its own links it in their place.
 */
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "port_internal.h"

namespace os_cpu_impl {
namespace {

// The blocks handed out while a look-up runs: each after a header with its
// size, never freed.
alignas(16) unsigned char g_boot[64u * 1024u];
std::atomic<size_t> g_boot_used{0};
constexpr size_t kBootHeader = 16u;

bool in_boot(const void *p) {
    auto *b = static_cast<const unsigned char *>(p);
    return b >= g_boot && b < g_boot + sizeof g_boot;
}

void *boot_alloc(size_t size) {
    size_t need = kBootHeader + ((size + 15u) & ~size_t{15u});
    size_t at = need < size || need > sizeof g_boot ? sizeof g_boot : g_boot_used.fetch_add(need);
    if (at + need > sizeof g_boot || at >= sizeof g_boot) {
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(g_boot + at, &size, sizeof size);
    return g_boot + at + kBootHeader;
}

size_t boot_size(const void *p) {
    size_t size;
    std::memcpy(&size, static_cast<const unsigned char *>(p) - kBootHeader, sizeof size);
    return size;
}

// Whether the call must be served apart: the look-up of its function runs in
// this thread (and has not found it yet).
bool re_entered(Replaced r) { return tl_looking_up && library_function(r, false) == nullptr; }

// Marks the calling task busy unless it is already (a critical section);
// the task marked, or null.
PortThread *mark_busy() {
    PortThread *self = tl_self;
    if (self == nullptr || self->kind != Kind::Task ||
        self->busy.load(std::memory_order_relaxed) != 0) {
        return nullptr;
    }
    self->busy.store(1);
    return self;
}

void unmark_busy(PortThread *self) {
    if (self != nullptr) {
        int saved_errno = errno; // the call's own result
        leave_busy(self);
        errno = saved_errno;
    }
}

// One allocator call of a task, marked busy for its whole length.
class AllocatorCall {
  public:
    AllocatorCall() noexcept : self_(mark_busy()) {}
    ~AllocatorCall() { unmark_busy(self_); }
    AllocatorCall(const AllocatorCall &) = delete;
    AllocatorCall &operator=(const AllocatorCall &) = delete;

  private:
    PortThread *self_;
};

thread_local PortThread *tl_forking = nullptr; // marked by fork's prepare handler

} // namespace

// fork() holds every arena lock from its prepare handlers to its parent
// handlers: a task must not be held in between.
void alloc_fork_prepare() { tl_forking = mark_busy(); }

void alloc_fork_parent() {
    PortThread *self = tl_forking;
    tl_forking = nullptr;
    unmark_busy(self);
}

void alloc_fork_child() { tl_forking = nullptr; }

} // namespace os_cpu_impl

using namespace os_cpu_impl;

#define ORVALK_WEAK __attribute__((weak))

extern "C" {

ORVALK_WEAK void *malloc(size_t size) noexcept {
    if (re_entered(kReplaced_malloc)) {
        return boot_alloc(size);
    }
    ORVALK_NEXT(malloc);
    AllocatorCall call;
    return real(size);
}

ORVALK_WEAK void free(void *ptr) noexcept {
    if (in_boot(ptr) || re_entered(kReplaced_free)) {
        return; // a block of the buffer, or one no allocator here need take back
    }
    ORVALK_NEXT(free);
    AllocatorCall call;
    real(ptr);
}

ORVALK_WEAK void *calloc(size_t n, size_t size) noexcept {
    if (re_entered(kReplaced_calloc)) {
        size_t total;
        return __builtin_mul_overflow(n, size, &total) ? nullptr : boot_alloc(total); // zeroed
    }
    ORVALK_NEXT(calloc);
    AllocatorCall call;
    return real(n, size);
}

ORVALK_WEAK void *realloc(void *ptr, size_t size) noexcept {
    if (in_boot(ptr) || re_entered(kReplaced_realloc)) {
        if (ptr != nullptr && !in_boot(ptr)) {
            errno = ENOMEM; // a block of the allocator, whose realloc is not known yet: kept
            return nullptr;
        }
        void *p = re_entered(kReplaced_realloc) ? boot_alloc(size) : malloc(size);
        if (p != nullptr && ptr != nullptr) {
            size_t old = boot_size(ptr);
            std::memcpy(p, ptr, old < size ? old : size);
        }
        return p;
    }
    ORVALK_NEXT(realloc);
    AllocatorCall call;
    return real(ptr, size);
}

ORVALK_WEAK void *reallocarray(void *ptr, size_t n, size_t size) noexcept {
    ORVALK_NEXT(reallocarray);
    AllocatorCall call;
    return real(ptr, n, size);
}

ORVALK_WEAK void *memalign(size_t alignment, size_t size) noexcept {
    ORVALK_NEXT(memalign);
    AllocatorCall call;
    return real(alignment, size);
}

ORVALK_WEAK void *aligned_alloc(size_t alignment, size_t size) noexcept {
    ORVALK_NEXT(aligned_alloc);
    AllocatorCall call;
    return real(alignment, size);
}

ORVALK_WEAK int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    ORVALK_NEXT(posix_memalign);
    AllocatorCall call;
    return real(out, alignment, size);
}

ORVALK_WEAK void *valloc(size_t size) noexcept {
    ORVALK_NEXT(valloc);
    AllocatorCall call;
    return real(size);
}

ORVALK_WEAK void *pvalloc(size_t size) noexcept {
    ORVALK_NEXT(pvalloc);
    AllocatorCall call;
    return real(size);
}

ORVALK_WEAK int malloc_trim(size_t pad) noexcept {
    ORVALK_NEXT(malloc_trim);
    AllocatorCall call;
    return real(pad);
}

// Deprecated by the library, still its own name: wrapped like the rest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
ORVALK_WEAK struct mallinfo mallinfo(void) noexcept {
    ORVALK_NEXT(mallinfo);
    AllocatorCall call;
    return real();
}
#pragma GCC diagnostic pop

ORVALK_WEAK struct mallinfo2 mallinfo2(void) noexcept {
    ORVALK_NEXT(mallinfo2);
    AllocatorCall call;
    return real();
}

ORVALK_WEAK int mallopt(int param, int value) noexcept {
    ORVALK_NEXT(mallopt);
    AllocatorCall call;
    return real(param, value);
}

ORVALK_WEAK int malloc_info(int options, FILE *stream) noexcept {
    ORVALK_NEXT(malloc_info);
    AllocatorCall call;
    return real(options, stream);
}

ORVALK_WEAK void malloc_stats(void) noexcept {
    ORVALK_NEXT(malloc_stats);
    AllocatorCall call;
    real();
}

} // extern "C"
