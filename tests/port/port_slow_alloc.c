/*
 * port_slow_alloc - an allocator placed ahead of the C library's (the
 * allocator_slow scenario loads it with LD_PRELOAD), slow on purpose: each
 * call holds a lock of its own for 200 us, as the library holds an arena's
 * lock, and then hands the call on to the library. A task that calls the
 * allocator without a pause is then inside it nearly all the time, and a
 * hold that stops it halfway finds the lock taken: the scenario's interrupt
 * handler asks, whenever it runs, whether any thread is inside.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* The library's own allocator, which calls nothing that comes back here. */
extern void *__libc_malloc(size_t size);
extern void __libc_free(void *ptr);
extern void *__libc_calloc(size_t n, size_t size);
extern void *__libc_realloc(void *ptr, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void *__libc_valloc(size_t size);
extern void *__libc_pvalloc(size_t size);

/* The thread inside a call (0: none), and which call. */
static atomic_int g_holder;
static _Atomic(const char *) g_held_in;

/* The thread inside an allocator call now and the call's name, 0 if none. */
int orvalk_slow_alloc_holder(const char **call);
int orvalk_slow_alloc_holder(const char **call) {
    int tid = atomic_load(&g_holder);
    *call = atomic_load(&g_held_in);
    return tid;
}

static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

/* Takes the lock (waiting at most 100 ms for a holder that may never come
 * back, then going on: the scenario reports that), then spins for 200 us. */
static void enter(const char *name) {
    int self = (int)syscall(SYS_gettid);
    double give_up = now_us() + 100000.0;
    int none = 0;
    while (!atomic_compare_exchange_weak(&g_holder, &none, self) && now_us() < give_up) {
        none = 0;
    }
    atomic_store(&g_holder, self);
    atomic_store(&g_held_in, name);
    double end = now_us() + 200.0;
    while (now_us() < end) {
    }
}

static void leave(void) {
    atomic_store(&g_held_in, NULL);
    atomic_store(&g_holder, 0);
}

/* The library's calls that have no __libc_ name, found before main. */
static int (*next_malloc_trim)(size_t);
static struct mallinfo (*next_mallinfo)(void);
static struct mallinfo2 (*next_mallinfo2)(void);
static int (*next_mallopt)(int, int);
static int (*next_malloc_info)(int, FILE *);
static void (*next_malloc_stats)(void);

__attribute__((constructor)) static void look_up(void) {
    *(void **)&next_malloc_trim = dlsym(RTLD_NEXT, "malloc_trim");
    *(void **)&next_mallinfo = dlsym(RTLD_NEXT, "mallinfo");
    *(void **)&next_mallinfo2 = dlsym(RTLD_NEXT, "mallinfo2");
    *(void **)&next_mallopt = dlsym(RTLD_NEXT, "mallopt");
    *(void **)&next_malloc_info = dlsym(RTLD_NEXT, "malloc_info");
    *(void **)&next_malloc_stats = dlsym(RTLD_NEXT, "malloc_stats");
}

#define SLOW(name, call)            \
    enter(name);                    \
    __typeof__(call) result = call; \
    leave();                        \
    return result

void *malloc(size_t size) { SLOW("malloc", __libc_malloc(size)); }

void free(void *ptr) {
    enter("free");
    __libc_free(ptr);
    leave();
}

void *calloc(size_t n, size_t size) { SLOW("calloc", __libc_calloc(n, size)); }
void *realloc(void *ptr, size_t size) { SLOW("realloc", __libc_realloc(ptr, size)); }

void *reallocarray(void *ptr, size_t n, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(n, size, &total)) {
        errno = ENOMEM;
        return NULL;
    }
    SLOW("reallocarray", __libc_realloc(ptr, total));
}

void *memalign(size_t alignment, size_t size) { SLOW("memalign", __libc_memalign(alignment, size)); }
void *aligned_alloc(size_t alignment, size_t size) {
    SLOW("aligned_alloc", __libc_memalign(alignment, size));
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    if (alignment % sizeof(void *) != 0u || (alignment & (alignment - 1u)) != 0u) {
        return EINVAL;
    }
    enter("posix_memalign");
    void *p = __libc_memalign(alignment, size);
    leave();
    if (p == NULL) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

void *valloc(size_t size) { SLOW("valloc", __libc_valloc(size)); }
void *pvalloc(size_t size) { SLOW("pvalloc", __libc_pvalloc(size)); }
int malloc_trim(size_t pad) { SLOW("malloc_trim", next_malloc_trim(pad)); }
struct mallinfo mallinfo(void) {
    SLOW("mallinfo", next_mallinfo());
}
struct mallinfo2 mallinfo2(void) {
    SLOW("mallinfo2", next_mallinfo2());
}
int mallopt(int param, int value) { SLOW("mallopt", next_mallopt(param, value)); }
int malloc_info(int options, FILE *stream) { SLOW("malloc_info", next_malloc_info(options, stream)); }

void malloc_stats(void) {
    enter("malloc_stats");
    next_malloc_stats();
    leave();
}
