/*
 * idle_wait_fallback.c - TEMPORARY, for the template test only (see
 * idle_wait_fallback.h): a weak stand-in for the port's OSPortIdleWait that
 * sleeps a millisecond instead of waiting for the next interrupt. The port's
 * own definition replaces it as soon as the port has one.
 */
#define _POSIX_C_SOURCE 200809L
#include <time.h>

#include "idle_wait_fallback.h"

__attribute__((weak)) void OSPortIdleWait(void)
{
    struct timespec ts = {0, 1000000L};
    nanosleep(&ts, NULL);
}
