/*
 * main.c - the program: the heartbeat task on the Linux port, one line on
 * standard output per beat or wake.
 *
 *   orvalk_app        runs until Ctrl-C
 *   orvalk_app N      exits after N lines
 */
#include <stdio.h>
#include <stdlib.h>

#include "heartbeat.h"
#include "orvalk.h"
#include "os_cpu.h"

static unsigned long Lines;
static unsigned long MaxLines;

static void PrintStatus(const APP_STATUS *status) {
    printf("beat %lu wake %lu at tick %lu\n", (unsigned long)status->beats,
           (unsigned long)status->wakes, (unsigned long)status->time);
    fflush(stdout);
    if (MaxLines != 0u && ++Lines >= MaxLines) {
        exit(0); /* the port ends every other thread first */
    }
}

int main(int argc, char **argv) {
    INT8U err;
    MaxLines = argc > 1 ? strtoul(argv[1], NULL, 10) : 0u;
    OSInit();
    err = AppHeartbeatCreate(PrintStatus);
    if (err != OS_ERR_NONE) {
        printf("orvalk_app: cannot create the heartbeat (%u)\n", (unsigned)err);
        return 1;
    }
    OSStart(); /* never returns */
    return 0;
}
