/* port_launch_masked - starts a program with signals blocked, as a launcher
 * or a harness may: the mask survives exec.
 *
 *   port_launch_masked all|SIG[,SIG...] program args...
 *
 * "all" blocks every signal that can be blocked; otherwise the listed
 * signal numbers. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: port_launch_masked all|SIG[,SIG...] program args...\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    if (strcmp(argv[1], "all") == 0) {
        sigfillset(&set);
    } else {
        for (char *p = argv[1]; *p != '\0';) {
            char *end = NULL;
            long sig = strtol(p, &end, 10);
            if (end == p || sigaddset(&set, (int)sig) != 0) {
                fprintf(stderr, "port_launch_masked: bad signal list %s\n", argv[1]);
                return 2;
            }
            p = *end == ',' ? end + 1 : end;
        }
    }
    sigprocmask(SIG_SETMASK, &set, NULL);
    execv(argv[2], argv + 2);
    perror("port_launch_masked: execv");
    return 127;
}
