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
 * Each wrapper calls the next definition in the program's search order: the
 * C library's, or an allocator loaded ahead of it (a sanitizer's). Looking it
 * up may allocate; a call that the look-up makes in the same thread goes to
 * the C library's own entry points. The wrappers are weak: a program that
 * brings an allocator of its own links it in their place.
 */
#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "port_internal.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace os_cpu_impl {
namespace {

#define ORVALK_ALLOCATOR(X)                                                                        \
    X(malloc)                                                                                      \
    X(free)                                                                                        \
    X(calloc)                                                                                      \
    X(realloc)                                                                                     \
    X(reallocarray)                                                                                \
    X(memalign)                                                                                    \
    X(aligned_alloc)                                                                               \
    X(posix_memalign)                                                                              \
    X(valloc)                                                                                      \
    X(pvalloc)                                                                                     \
    X(malloc_trim)
#define ORVALK_SLOT(name) std::atomic<void *> next_##name{nullptr};
ORVALK_ALLOCATOR(ORVALK_SLOT)
#undef ORVALK_SLOT

thread_local bool tl_looking_up = false;

// The library's own entry for name, for a call made while the look-up runs.
void *library_entry(const char *name) {
    struct Entry {
        const char *name;
        void *fn;
    };
    static const Entry entries[] = {
        {"malloc", reinterpret_cast<void *>(&__libc_malloc)},
        {"free", reinterpret_cast<void *>(&__libc_free)},
        {"calloc", reinterpret_cast<void *>(&__libc_calloc)},
        {"realloc", reinterpret_cast<void *>(&__libc_realloc)},
        {"memalign", reinterpret_cast<void *>(&__libc_memalign)},
    };
    for (const Entry &e : entries) {
        if (std::strcmp(e.name, name) == 0) {
            return e.fn;
        }
    }
    die("the allocator's look-up called ", name);
}

template <typename F> F next_of(std::atomic<void *> &slot, const char *name) {
    void *sym = slot.load(std::memory_order_acquire);
    if (sym == nullptr) {
        if (tl_looking_up) {
            sym = library_entry(name);
        } else {
            tl_looking_up = true;
            sym = dlsym(RTLD_NEXT, name);
            tl_looking_up = false;
            if (sym == nullptr) {
                die("the C library lacks ", name);
            }
            slot.store(sym, std::memory_order_release);
        }
    }
    F fn;
    std::memcpy(&fn, &sym, sizeof fn);
    return fn;
}

#define ORVALK_ALLOC_NEXT(name) const auto real = next_of<decltype(&::name)>(next_##name, #name)

// One allocator call of a task, marked busy for its whole length.
class AllocatorCall {
  public:
    AllocatorCall() noexcept : self_(enter()) {}
    ~AllocatorCall() {
        if (self_ != nullptr) {
            int saved_errno = errno; // the call's own result
            leave_busy(self_);
            errno = saved_errno;
        }
    }
    AllocatorCall(const AllocatorCall &) = delete;
    AllocatorCall &operator=(const AllocatorCall &) = delete;

  private:
    static PortThread *enter() noexcept {
        PortThread *self = tl_self;
        if (self == nullptr || self->kind != Kind::Task ||
            self->busy.load(std::memory_order_relaxed) != 0) {
            return nullptr;
        }
        self->busy.store(1);
        return self;
    }
    PortThread *self_;
};

} // namespace

void alloc_init() {
#define ORVALK_LOOK_UP(name) (void)next_of<void *>(next_##name, #name);
    ORVALK_ALLOCATOR(ORVALK_LOOK_UP)
#undef ORVALK_LOOK_UP
}

} // namespace os_cpu_impl

using namespace os_cpu_impl;

#define ORVALK_WEAK __attribute__((weak))

extern "C" {

ORVALK_WEAK void *malloc(size_t size) noexcept {
    ORVALK_ALLOC_NEXT(malloc);
    AllocatorCall call;
    return real(size);
}

ORVALK_WEAK void free(void *ptr) noexcept {
    ORVALK_ALLOC_NEXT(free);
    AllocatorCall call;
    real(ptr);
}

ORVALK_WEAK void *calloc(size_t n, size_t size) noexcept {
    ORVALK_ALLOC_NEXT(calloc);
    AllocatorCall call;
    return real(n, size);
}

ORVALK_WEAK void *realloc(void *ptr, size_t size) noexcept {
    ORVALK_ALLOC_NEXT(realloc);
    AllocatorCall call;
    return real(ptr, size);
}

ORVALK_WEAK void *reallocarray(void *ptr, size_t n, size_t size) noexcept {
    ORVALK_ALLOC_NEXT(reallocarray);
    AllocatorCall call;
    return real(ptr, n, size);
}

ORVALK_WEAK void *memalign(size_t alignment, size_t size) noexcept {
    ORVALK_ALLOC_NEXT(memalign);
    AllocatorCall call;
    return real(alignment, size);
}

ORVALK_WEAK void *aligned_alloc(size_t alignment, size_t size) noexcept {
    ORVALK_ALLOC_NEXT(aligned_alloc);
    AllocatorCall call;
    return real(alignment, size);
}

ORVALK_WEAK int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    ORVALK_ALLOC_NEXT(posix_memalign);
    AllocatorCall call;
    return real(out, alignment, size);
}

ORVALK_WEAK void *valloc(size_t size) noexcept {
    ORVALK_ALLOC_NEXT(valloc);
    AllocatorCall call;
    return real(size);
}

ORVALK_WEAK void *pvalloc(size_t size) noexcept {
    ORVALK_ALLOC_NEXT(pvalloc);
    AllocatorCall call;
    return real(size);
}

ORVALK_WEAK int malloc_trim(size_t pad) noexcept {
    ORVALK_ALLOC_NEXT(malloc_trim);
    AllocatorCall call;
    return real(pad);
}

} // extern "C"
