/* port_missing - the port in a program whose C library lacks one of the
 * functions the port replaces, as an older or a different library may:
 * dlsym, defined here ahead of the library's, finds nothing for the name
 * that ORVALK_TEST_MISSING gives and hands every other look-up on. The
 * port looks its functions up before main: the program must end there with
 * one line naming the function, and main must never run. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "os_cpu.h"

void *dlsym(void *restrict handle, const char *restrict name) {
    static void *(*next)(void *, const char *);
    if (next == NULL) {
        const char *const versions[] = {"GLIBC_2.34", "GLIBC_2.2.5", "GLIBC_2.0"};
        for (size_t i = 0; i < sizeof versions / sizeof versions[0] && next == NULL; ++i) {
            *(void **)&next = dlvsym(RTLD_NEXT, "dlsym", versions[i]);
        }
    }
    const char *missing = getenv("ORVALK_TEST_MISSING");
    if (next == NULL || (missing != NULL && strcmp(name, missing) == 0)) {
        return NULL;
    }
    return next(handle, name);
}

int main(void) {
    puts("MAIN RAN");
    fflush(stdout);
    OSInit();
    return 0;
}
