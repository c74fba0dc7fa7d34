/* port_asan_start.c - a program built with the address sanitizer (its
 * allocator ahead of the C library's) on the Linux port.
 *
 *   port_asan_start           starts, runs a task that allocates, reuses a
 *                             task control block (a task created at 20 and
 *                             deleted, the next created at 21 on the same
 *                             record and stack), keeps a block that only a
 *                             waiting task's stack points to, and ends with
 *                             exit(0): the sanitizer must say nothing.
 *   port_asan_start overflow  a task writes one byte past a heap block: the
 *                             sanitizer reports it.
 *   port_asan_start leak      a task drops blocks it allocated: the leak
 *                             checker reports them at exit.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvalk.h"

static OS_STK Stk[4096], ShortStk[4096], HolderStk[4096];
static const char *Mode = "";
static char *volatile Sink;
static volatile size_t Past = 1u; /* unknown to the compiler */

static void fail(const char *what) {
    printf("ASAN FAIL: %s\n", what);
    exit(1);
}

/* Deleted by the task that made it: its record and stack serve the next. */
static void ShortLived(void *p) {
    char local[64];
    (void)p;
    memset(local, 1, sizeof local);
    Sink = local;
    OSTimeDly(1000);
}

/* Keeps its block in a local only, and waits for ever. */
static void Holder(void *p) {
    char *kept = malloc(200);
    (void)p;
    strcpy(kept, "kept by a task");
    puts("ASAN BLOCK KEPT");
    for (;;) {
        OSTimeDly(1000);
        Sink = kept;
    }
}

__attribute__((noinline)) static void drop_blocks(void) {
    for (int i = 0; i < 100; ++i) {
        Sink = malloc(48);
        Sink[0] = 'x';
    }
    Sink = NULL;
}

__attribute__((noinline)) static void write_past(size_t n) {
    char *s = malloc(n);
    memset(s, 0, n + Past);
    Sink = s;
}

static void Task(void *p) {
    (void)p;
    if (strcmp(Mode, "overflow") == 0) {
        write_past(32);
        fail("the overflow was not reported");
    }
    if (strcmp(Mode, "leak") == 0) {
        drop_blocks();
        puts("ASAN BLOCKS DROPPED");
        exit(0);
    }
    for (int i = 0; i < 1000; ++i) {
        char *s = malloc(100u + (unsigned)i);
        strcpy(s, "block");
        free(s);
        if (i % 100 == 0) {
            OSTimeDly(1);
        }
    }
    for (INT8U prio = 20; prio <= 21; ++prio) {
        if (OSTaskCreate(ShortLived, NULL, &ShortStk[4095], prio) != OS_ERR_NONE) {
            fail("OSTaskCreate");
        }
        OSTimeDly(1);
        if (OSTaskDel(prio) != OS_ERR_NONE) {
            fail("OSTaskDel");
        }
    }
    if (OSTaskCreate(Holder, NULL, &HolderStk[4095], 30) != OS_ERR_NONE) {
        fail("OSTaskCreate");
    }
    OSTimeDly(2);
    puts("ASAN TASK DONE");
    exit(0);
}

void OSTaskIdleHook(void) {}

int main(int argc, char **argv) {
    Mode = argc > 1 ? argv[1] : "";
    puts("ASAN MAIN"); /* the first allocation: standard output's buffer */
    OSInit();
    OSTaskCreate(Task, NULL, &Stk[4095], 10);
    OSStart();
    return 1;
}
