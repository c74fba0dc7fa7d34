/*
 * port_sanitizer.cpp - what the port tells the address and leak sanitizers
 * when the program is built with them (the port itself need not be: every
 * entry is a weak reference, null in a program without a sanitizer runtime).
 *
 *  - A task's stack is reused when its control block is: the frames of the
 *    task that ran there last left poisoned red zones behind, which the
 *    stack's painting at the next start would report as a
 *    stack-buffer-underflow. The stack is unpoisoned first.
 *  - Each clone()d thread runs on the C library descriptor of a parked
 *    library thread, so the sanitizer takes it for that thread; at its start
 *    the thread tells it, through the fiber interface, the stack it really
 *    runs on.
 *  - The leak checker scans the stacks of the threads it knows: the port's
 *    stacks are its roots too, so a block that only a waiting task points to
 *    is no leak. What the C library allocates for good when the port loads
 *    the unwinder at start-up (port_fault.cpp) is not counted.
 *  - The leak check at exit stops every thread it knows, which it can only
 *    from within the main thread's group (each port thread is a thread group
 *    of its own): an exit in a port thread has the watcher run it there
 *    (port_end.cpp), after the exit handlers, and the check at the end of
 *    the caller's exit then finds it done.
 */
#include <stdlib.h>

#include "port_internal.h"

extern "C" {
void __asan_unpoison_memory_region(void const volatile *addr, size_t size) __attribute__((weak));
void __sanitizer_start_switch_fiber(void **fake_stack_save, const void *bottom, size_t size)
    __attribute__((weak));
void __sanitizer_finish_switch_fiber(void *fake_stack_save, const void **bottom_old,
                                     size_t *size_old) __attribute__((weak));
void __lsan_register_root_region(const void *p, size_t size) __attribute__((weak));
void __lsan_do_leak_check(void) __attribute__((weak));
void __lsan_disable(void) __attribute__((weak));
void __lsan_enable(void) __attribute__((weak));
}

namespace os_cpu_impl {

void sanitizer_stack_reused(void *lo, size_t size) {
    if (__asan_unpoison_memory_region != nullptr) {
        __asan_unpoison_memory_region(lo, size);
    }
}

void sanitizer_stack_made(void *lo, size_t size) {
    if (__lsan_register_root_region != nullptr) {
        __lsan_register_root_region(lo, size);
    }
}

void sanitizer_thread_started(void *lo, size_t size) {
    if (__sanitizer_start_switch_fiber != nullptr && __sanitizer_finish_switch_fiber != nullptr) {
        void *fake = nullptr;
        __sanitizer_start_switch_fiber(&fake, lo, size);
        __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
    }
}

void sanitizer_ignore_allocations(bool ignore) {
    if (__lsan_disable != nullptr && __lsan_enable != nullptr) {
        ignore ? __lsan_disable() : __lsan_enable();
    }
}

bool sanitizer_leak_check() {
    if (__lsan_do_leak_check == nullptr) {
        return false;
    }
    __lsan_do_leak_check(); // ends the process with the checker's status if it finds leaks
    return true;
}

namespace {

// Registered before main, so run after every handler the program registers
// there: just before the leak checker's own (registered at its start).
void leak_check_at_exit() { leak_check_in_main_group(); }

__attribute__((constructor)) void register_leak_check() {
    if (__lsan_do_leak_check != nullptr) {
        atexit(leak_check_at_exit);
    }
}

} // namespace

} // namespace os_cpu_impl
