/*
 * os_rec_host.cpp - what the recorder asks of the host (see os_rec.h): the
 * environment that arms a recording at OSInit, the exit handler that writes
 * it, and the host's clock. Host code that both ports carry, with the file
 * writer (os_rec_file.cpp): the kernel itself makes no host call.
 */
#include "os_rec.h"

#include <stdlib.h>
#include <time.h>

const char *OS_RecHostEnv(INT32U *capacity) {
    const char *path = getenv("ORVALK_RECORD");
    if (const char *c = getenv("ORVALK_RECORD_CAPACITY"); path != nullptr && c != nullptr) {
        char *end = nullptr;
        const unsigned long v = strtoul(c, &end, 10);
        if (end != c && *end == '\0' && v > 0u && v <= OS_REC_MAX_RECORDS) {
            *capacity = static_cast<INT32U>(v);
        }
    }
    return path;
}

void OS_RecHostAtExit(void) {
    static bool registered = false;
    if (!registered) {
        registered = true;
        (void)atexit([] { (void)OSRecFlush(); });
    }
}

INT64U OS_RecHostClock(void) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts); // the vDSO: no system call
    return static_cast<INT64U>(ts.tv_sec) * 1000000000u + static_cast<INT64U>(ts.tv_nsec);
}
