// Host calls of a task in a program built with _FORTIFY_SOURCE (this file
// is compiled so): where the compiler knows a buffer's size but not the
// count, recv, read and recvfrom become the library's checked twins
// (__recv_chk, __read_chk, __recvfrom_chk), which must behave as the plain
// calls do when the port stops the task in them.
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "scenario.h"

namespace {

double ms_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A count the compiler cannot see, so that the checked twin is called.
volatile size_t g_count = 8;

} // namespace

// Each of the three on a socket with a 300 ms receive timeout and nothing
// sent: EAGAIN after 300 ms, never EINTR at a stop. 0, or -errno of the
// first that went wrong.
int call_fortified_receives() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return -errno;
    }
    timeval tv{0, 300000};
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16];
    const char *names[] = {"recv", "read", "recvfrom"};
    int rc = 0;
    for (int i = 0; i < 3 && rc == 0; ++i) {
        double t0 = ms_now();
        ssize_t n = i == 0   ? recv(sv[0], buf, g_count, 0)
                    : i == 1 ? read(sv[0], buf, g_count)
                             : recvfrom(sv[0], buf, g_count, 0, nullptr, nullptr);
        int e = errno;
        double took = ms_now() - t0;
        if (n != -1 || e != EAGAIN || took < 290.0) {
            std::fprintf(stderr, "fortified %s: %zd (%s) after %.0f ms, not EAGAIN after 300 ms\n",
                         names[i], n, n < 0 ? std::strerror(e) : "-", took);
            rc = n < 0 ? -e : -1000;
        }
    }
    close(sv[0]);
    close(sv[1]);
    return rc;
}
