/*
 * port_exit.cpp - exit and the library's calls that end a program through
 * it (err, errx, verr, verrx, error): the end of the system has one owner,
 * and the port's threads end before any exit handler runs (the rules:
 * port_end.cpp).
 */
#include <err.h>
#include <error.h>
#include <stdio.h>

#include <cstdarg>
#include <cstdlib>

#include "port_internal.h"

extern "C" {

// exit() in a running system ends the port's threads before any exit
// handler runs, under the end's watchdog: a handler registered after OSInit
// runs before the port's own, and a task held inside printf or fopen would
// otherwise hold the locks it needs. A second thread that calls exit() while
// another is ending the system waits to be ended with it (it would otherwise
// be ended inside exit(), holding the library's lock of the exit handlers
// that the first one needs).
void exit(int status) noexcept {
    if (os_cpu_impl::g_started.load() != 0 && os_cpu_impl::g_forked.load() == 0) {
        if (!os_cpu_impl::claim_end()) {
            os_cpu_impl::park_forever();
        }
        os_cpu_impl::start_end_watchdog(status & 0xff);
        (void)os_cpu_impl::end_at_exit();
    }
    os_cpu_impl::library_as<void (*)(int)>(os_cpu_impl::kReplaced_exit)(status);
    __builtin_unreachable();
}

// err() and error() end a program through the library's own exit, past the
// wrapper above: they are made here of their message and that wrapper.
void verr(int status, const char *fmt, va_list ap) noexcept {
    vwarn(fmt, ap);
    exit(status);
}
void verrx(int status, const char *fmt, va_list ap) noexcept {
    vwarnx(fmt, ap);
    exit(status);
}
void err(int status, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    verr(status, fmt, ap);
}
void errx(int status, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    verrx(status, fmt, ap);
}
// The library's error() writes the message (its program name, errnum's
// text, its count of messages), this one ends the program.
void error(int status, int errnum, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    char *msg = nullptr;
    if (vasprintf(&msg, fmt, ap) < 0) {
        msg = nullptr;
    }
    va_end(ap);
    os_cpu_impl::library_as<void (*)(int, int, const char *, ...)>(os_cpu_impl::kReplaced_error)(
        0, errnum, "%s", msg != nullptr ? msg : fmt);
    std::free(msg);
    if (status != 0) {
        exit(status);
    }
}

} // extern "C"
