// An application of the UART on the Linux port, run by uart_drive (and by
// ctest directly for the checks that need no peer).
//
//   uart_app echo SPEC   echoes what comes, upper-cased, pausing two ticks
//                        every 8 KiB, until a '!'; then
//                        flushes and exits 0 when no byte was lost to an
//                        overrun (3 otherwise)
//   uart_app slow SPEC   a reader with a ring of 16 bytes reads only after
//                        25 ticks: of the 200 bytes uart_drive sends, the
//                        first 16 must be there and 184 counted as overruns
//   uart_app idle        a reader waits 25 ticks on a silent pseudo-terminal;
//                        a lower task and the idle task must run meanwhile
//   uart_app badopen     refused opens: one line each, exit 0 when all hold
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvalk.h"
#include "os_cpu.h"
#include "uart_linux.h"

namespace {

OS_UART g_uart;
INT8U g_ring[4096];
OS_STK g_stk_reader[2048];
OS_STK g_stk_lower[2048];
volatile INT32U g_lower_runs;
INT32U g_echoed; // bytes the echo task has sent back

[[noreturn]] void finish(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void finish(int status, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::exit(status);
}

void echo_task(void *) {
    for (;;) {
        char buf[256];
        INT8U err;
        const INT32U n = OSUartRead(&g_uart, buf, sizeof buf, 0u, &err);
        if (err != OS_ERR_NONE) {
            finish(2, "uart_app: read failed with %u", err);
        }
        bool end = false;
        for (INT32U i = 0u; i < n; i++) {
            end = end || buf[i] == '!';
            buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
        }
        if (OSUartWrite(&g_uart, buf, n, 0u, &err) != n || err != OS_ERR_NONE) {
            finish(2, "uart_app: write failed with %u", err);
        }
        // Every 8 KiB the reader looks away for two ticks: the peer can send
        // far more than the ring holds meanwhile, so only flow control keeps
        // the stream whole.
        g_echoed += n;
        if (g_echoed / 8192u != (g_echoed - n) / 8192u) {
            OSTimeDly(2u);
        }
        if (end) {
            const INT8U flushed = OSUartFlush(&g_uart, 5u * OS_TICKS_PER_SEC);
            const INT32U lost = OSUartOverruns(&g_uart);
            finish(flushed == OS_ERR_NONE && lost == 0u ? 0 : 3, "uart_app: flush %u, overruns %u", flushed,
                   lost);
        }
    }
}

void lower_task(void *) {
    for (;;) {
        OSTimeDly(1u);
        g_lower_runs = g_lower_runs + 1u;
    }
}

// 25 ticks of silence: the reader pends in the driver, so the lower task
// wakes at each tick and the idle task runs between.
void idle_reader(void *) {
    char buf[16];
    INT8U err;
    const INT32U idle0 = OSIdleCtr;
    const INT32U lower0 = g_lower_runs;
    const INT32U t0 = OSTimeGet();
    const INT32U n = OSUartRead(&g_uart, buf, sizeof buf, 25u, &err);
    const INT32U waited = OSTimeGet() - t0;
    const INT32U lower = g_lower_runs - lower0;
    const bool idle_ran = OSIdleCtr != idle0;
    const bool ok = n == 0u && err == OS_ERR_TIMEOUT && waited >= 25u && lower >= 20u && idle_ran;
    finish(ok ? 0 : 1, "uart_app: read %u bytes, error %u after %u ticks; lower task ran %u times; idle %s", n,
           err, waited, lower, idle_ran ? "ran" : "did not run");
}

// The bytes uart_drive sends: 'a' + (i * 7) % 26.
void slow_reader(void *) {
    OSTimeDly(25u);
    char buf[64];
    INT8U err;
    const INT32U n = OSUartRead(&g_uart, buf, sizeof buf, 1u, &err);
    bool first = n == 16u;
    for (INT32U i = 0u; first && i < n; i++) {
        first = buf[i] == static_cast<char>('a' + (i * 7u) % 26u);
    }
    const INT32U lost = OSUartOverruns(&g_uart);
    finish(first && lost == 184u ? 0 : 1, "uart_app: read %u bytes (%s), overruns %u", n,
           first ? "the first ones" : "not the first ones", lost);
}

struct BadOpen {
    const char *spec;
    INT8U line;
    INT8U want;
    int want_errno; // 0: any
};

int bad_opens() {
    static const BadOpen cases[] = {
        {"unix:/nonexistent/orvalk-uart.sock", 3u, OS_UART_ERR_HOST, ENOENT},
        {"tcp:127.0.0.1:1", 3u, OS_UART_ERR_HOST, ECONNREFUSED},
        {"serial", 3u, OS_UART_ERR_SPEC, 0},
        {"tcp:localhost", 3u, OS_UART_ERR_SPEC, 0},
        {"tcp-listen:99999", 3u, OS_UART_ERR_SPEC, 0},
        {"pty,baud=0", 3u, OS_UART_ERR_SPEC, 0},
        {"pty,speed=9600", 3u, OS_UART_ERR_SPEC, 0},
        {"pty,flow=rts", 3u, OS_UART_ERR_SPEC, 0},
        {"pty,baud=9600,", 3u, OS_UART_ERR_SPEC, 0},
        {"pty", 0u, OS_UART_ERR_LINE, 0},
        {"pty", 8u, OS_UART_ERR_LINE, 0},
        {"pty", 2u, OS_UART_ERR_LINE, 0}, // the line below has a handler
        {"unix-listen:/dev/null", 3u, OS_UART_ERR_HOST, EEXIST},
    };
    PC_IntVectSet(2u, OSDummyISR);
    static OS_UART other;
    static INT8U ring[16];
    if (OSUartOpen(&other, "pty", 2u, ring, sizeof ring) != OS_ERR_NONE) {
        std::printf("FAIL: the first open on line 2\n");
        return 1;
    }
    int failed = 0;
    for (const BadOpen &c : cases) {
        OS_UART u{};
        errno = 0;
        const INT8U got = OSUartOpen(&u, c.spec, c.line, g_ring, sizeof g_ring);
        const int e = errno;
        const bool ok = got == c.want && (c.want_errno == 0 || e == c.want_errno) && u.open == 0u &&
                        PC_IntVectGet(3u) == reinterpret_cast<void *>(OSDummyISR);
        std::printf("%s: \"%s\" on line %u: %u (%s)\n", ok ? "ok" : "FAIL", c.spec, c.line, got, std::strerror(e));
        failed += ok ? 0 : 1;
    }
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: uart_app echo SPEC | slow SPEC | idle | badopen\n");
        return 2;
    }
    if (std::strcmp(argv[1], "badopen") == 0) {
        OS_UART early{};
        const INT8U before = OSUartOpen(&early, "pty", 3u, g_ring, sizeof g_ring);
        std::printf("%s: an open before OSInit: %u\n", before == OS_UART_ERR_CONTEXT ? "ok" : "FAIL", before);
        OSInit();
        return bad_opens() != 0 || before != OS_UART_ERR_CONTEXT ? 1 : 0;
    }
    OSInit();
    const bool echo = std::strcmp(argv[1], "echo") == 0 && argc == 3;
    const bool slow = std::strcmp(argv[1], "slow") == 0 && argc == 3;
    // The echo's ring is no multiple of the FIFO: the last room before it
    // fills is part of a FIFO, which a device must not overfill.
    const INT32U ring = slow ? 16u : echo ? 4000u
                                          : sizeof g_ring;
    const INT8U err = OSUartOpen(&g_uart, echo || slow ? argv[2] : "pty", 3u, g_ring, ring);
    if (err != OS_ERR_NONE) {
        finish(2, "uart_app: open failed with %u (%s)", err, std::strerror(errno));
    }
    if (echo) {
        (void)OSTaskCreate(echo_task, nullptr, &g_stk_reader[2047], 10u);
    } else if (slow) {
        (void)OSTaskCreate(slow_reader, nullptr, &g_stk_reader[2047], 10u);
    } else {
        (void)OSTaskCreate(idle_reader, nullptr, &g_stk_reader[2047], 10u);
        (void)OSTaskCreate(lower_task, nullptr, &g_stk_lower[2047], 20u);
    }
    OSStart();
    return 0;
}
