/* port_asan_start.c - a program built with the address sanitizer (its
 * allocator ahead of the C library's) starts, runs a task that allocates
 * and ends. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvalk.h"

static OS_STK Stk[4096];

static void Task(void *p) {
    (void)p;
    for (int i = 0; i < 1000; ++i) {
        char *s = malloc(100u + (unsigned)i);
        strcpy(s, "block");
        free(s);
        if (i % 100 == 0) {
            OSTimeDly(1);
        }
    }
    puts("ASAN TASK DONE");
    exit(0);
}

void OSTaskIdleHook(void) {}

int main(void) {
    puts("ASAN MAIN"); /* the first allocation: standard output's buffer */
    OSInit();
    OSTaskCreate(Task, NULL, &Stk[4095], 10);
    OSStart();
    return 1;
}
