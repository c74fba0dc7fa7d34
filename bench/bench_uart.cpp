/*
 * bench_uart.cpp - the UART (dev/uart_linux.h) on a UNIX socket, on the
 * Linux port: how fast a stream goes through it, and how long a byte takes
 * from the host's write to the task that reads it.
 *
 *   bench_uart [--mib N] [--samples N] [--paced-kib N] [--idle-wait] [--rows]
 *              (N MiB from 1 to 256, default 16; samples from 100 to 20000,
 *              default 2000; paced KiB from 0, none, to 1024, default 64)
 *
 * A peer process, on another processor where there is one, connects to the
 * UART's socket ("unix-listen:PATH", flow control on), writes N MiB of a
 * pattern as fast as the socket takes it, and then, 1 to 2 ms apart at
 * irregular intervals, writes its monotonic clock (8 bytes) and waits for a
 * byte back. A task of priority 10 reads with OSUartRead into 16 KiB: the
 * stream's rate from its first byte to its last, and for each sample the
 * time from the peer's clock to the return of the read that completes it.
 * The task checks every byte of the stream; a note counts any that differ.
 * Paced: a second UART on a UNIX socket at 115,200 baud ("...,baud=115200"),
 * the same task: it asks its peer for N KiB and times them from the asking
 * to the last byte read, then writes N KiB and times them to the end of
 * OSUartFlush; each rate as a share of the line's (11,520 bytes/s), target
 * at least 99 % (the device keeps the line's schedule however late its
 * thread wakes; it can never go faster).
 * --idle-wait has the idle hook call OSPortIdleWait instead of sleeping
 * 10 ms, as an application that waits for interrupts at rest does.
 *
 * Reference, measured first in the same program: the same peer against a
 * plain thread on processor 0 that reads the same kind of socket with
 * read(2) and answers with write(2).
 *
 *   bench_uart_silent (the same source, ORVALK_BENCH_UART_SILENT)
 *
 * An application at rest behind a silent UART, for bench_idle --app: a
 * pseudo-terminal nobody opens, a task that waits on it for ever, the
 * statistics task, and an idle hook that waits for interrupts.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_util.h"
#include "orvalk.h"
#include "os_cpu.h"
#include "port_hooks.h"
#include "uart_linux.h"

namespace {

constexpr unsigned kStk = 4096u;
constexpr std::size_t kChunk = 16384u;
constexpr INT16U kTimeoutTicks = 10u * OS_TICKS_PER_SEC;
constexpr INT32U kPacedBaud = 115200u;
constexpr double kPacedTarget = 0.99; // of the line's rate

OS_UART g_uart;
INT8U g_ring[kChunk];
OS_UART g_paced;
INT8U g_paced_ring[kChunk];
OS_STK g_stk[kStk];

char pattern(std::size_t i) { return static_cast<char>('a' + (i * 7u) % 26u); }

// ---------------------------------------------------------------------------
// The peer

int connect_unix(const std::string &path) {
    for (int tries = 0; tries < 1000; ++tries) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            return fd;
        }
        close(fd);
        bench::sleep_ns(10000000ull);
    }
    return -1;
}

bool write_all(int fd, const void *p, std::size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0u) {
        const ssize_t w = write(fd, c, n);
        if (w <= 0) {
            return false;
        }
        c += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The peer's stream: `bytes` of the pattern; the peer ends if it breaks.
void write_pattern(int fd, std::size_t bytes) {
    static char buf[65536];
    for (std::size_t off = 0; off < bytes; off += sizeof buf) {
        const std::size_t n = std::min(sizeof buf, bytes - off);
        for (std::size_t i = 0; i < n; ++i) {
            buf[i] = pattern(off + i);
        }
        if (!write_all(fd, buf, n)) {
            _exit(1);
        }
    }
}

// Runs in a child process: the stream, then the samples.
[[noreturn]] void peer(const std::string &path, std::size_t bytes, unsigned samples) {
    bench::pin_to_cpu(bench::other_cpu());
    const int fd = connect_unix(path);
    if (fd < 0) {
        std::fprintf(stderr, "bench_uart: the peer cannot connect to %s\n", path.c_str());
        _exit(1);
    }
    write_pattern(fd, bytes);
    char ack;
    if (read(fd, &ack, 1) != 1) {
        _exit(1);
    }
    unsigned seed = 1u;
    for (unsigned s = 0; s < samples; ++s) {
        const std::uint64_t t = bench::now_ns();
        if (!write_all(fd, &t, sizeof t) || read(fd, &ack, 1) != 1) {
            _exit(1);
        }
        seed = seed * 1103515245u + 12345u;
        bench::sleep_ns(1000000ull + (seed >> 8) % 1000000ull);
    }
    close(fd);
    _exit(0);
}

// The paced UART's peer: on a byte from the task, `bytes` of the pattern;
// then reads as many back.
[[noreturn]] void paced_peer(const std::string &path, std::size_t bytes) {
    bench::pin_to_cpu(bench::other_cpu());
    const int fd = connect_unix(path);
    static char buf[65536];
    char go;
    if (fd < 0 || read(fd, &go, 1) != 1) {
        _exit(1);
    }
    write_pattern(fd, bytes);
    for (std::size_t got = 0; got < bytes;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            _exit(1);
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    _exit(0);
}

pid_t start_peer(const std::string &path, std::size_t bytes, unsigned samples) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (samples == 0u) {
            paced_peer(path, bytes);
        }
        peer(path, bytes, samples);
    }
    return pid;
}

// ---------------------------------------------------------------------------
// The reader: the same code for the task and for the plain thread, over
// their own read and write.

struct Measure {
    double mib_per_s = 0.0;
    std::size_t wrong = 0; // stream bytes that differ from the pattern
    bool broken = false;   // a read or write failed
    std::vector<double> latency_us;
};

template <typename Read, typename Write>
void consume(Read rd, Write wr, std::size_t bytes, unsigned samples, Measure *m) {
    static char buf[kChunk];
    std::size_t got = 0;
    std::uint64_t t0 = 0;
    while (got < bytes) {
        const std::size_t n = rd(buf, std::min(sizeof buf, bytes - got));
        if (n == 0u) {
            m->broken = true;
            return;
        }
        t0 = t0 == 0u ? bench::now_ns() : t0;
        for (std::size_t i = 0; i < n; ++i) {
            m->wrong += buf[i] != pattern(got + i) ? 1u : 0u;
        }
        got += n;
    }
    const double s = static_cast<double>(bench::now_ns() - t0) / 1e9;
    m->mib_per_s = s > 0.0 ? static_cast<double>(bytes) / 1048576.0 / s : 0.0;
    if (!wr("T", 1u)) {
        m->broken = true;
        return;
    }
    for (unsigned k = 0; k < samples; ++k) {
        std::uint64_t t = 0;
        std::size_t have = 0;
        while (have < sizeof t) {
            const std::size_t n = rd(reinterpret_cast<char *>(&t) + have, sizeof t - have);
            if (n == 0u) {
                m->broken = true;
                return;
            }
            have += n;
        }
        m->latency_us.push_back(static_cast<double>(bench::now_ns() - t) / 1000.0);
        if (!wr("a", 1u)) {
            m->broken = true;
            return;
        }
    }
}

struct Run {
    std::string path;
    std::size_t bytes = 0;
    unsigned samples = 0;
    Measure m;
};

int g_argc;
char **g_argv;
Run g_ref;
Run g_uart_run;
Run g_paced_run;
double g_paced_in = 0.0;  // share of the line's rate, receiving
double g_paced_out = 0.0; // ... transmitting

void *reference_thread(void *) {
    bench::pin_to_cpu(0);
    Run &r = g_ref;
    unlink(r.path.c_str());
    const int ls = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", r.path.c_str());
    if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 1) != 0) {
        r.m.broken = true;
        return nullptr;
    }
    const pid_t pid = start_peer(r.path, r.bytes, r.samples);
    const int fd = accept(ls, nullptr, nullptr);
    consume(
        [fd](char *p, std::size_t n) -> std::size_t {
            const ssize_t got = read(fd, p, n);
            return got > 0 ? static_cast<std::size_t>(got) : 0u;
        },
        [fd](const char *p, std::size_t n) { return write_all(fd, p, n); }, r.bytes, r.samples,
        &r.m);
    close(fd);
    close(ls);
    waitpid(pid, nullptr, 0);
    unlink(r.path.c_str());
    return nullptr;
}

void add_rows(bench::Report &rep) {
    const std::string section =
        bench::fmt("UART on a UNIX socket (Linux port%s%s)",
                   *bench::idle_hook_words() != '\0' ? ", " : "", bench::idle_hook_words());
    const std::string refname = "plain thread, read(2) on the same kind of socket, cpu 0";
    const Measure &k = g_uart_run.m;
    const Measure &r = g_ref.m;
    bench::Row row;
    row.section = section;
    row.reference = refname;
    row.target = "-";
    row.verdict = "-";
    row.figure = bench::fmt("throughput, %zu MiB", g_uart_run.bytes / 1048576u);
    row.measured = bench::fmt("%.1f MiB/s", k.mib_per_s);
    row.ref_value = bench::fmt("%.1f MiB/s", r.mib_per_s);
    row.ratio = r.mib_per_s > 0.0 ? bench::fmt("%.4fx", k.mib_per_s / r.mib_per_s) : "-";
    rep.add(row);
    const bench::Summary ks = bench::summarize(k.latency_us);
    const bench::Summary rs = bench::summarize(r.latency_us);
    const struct {
        const char *what;
        double kv, rv;
    } lat[] = {{"host write to task read, p50", ks.median, rs.median},
               {"host write to task read, p99", ks.p99, rs.p99}};
    for (const auto &l : lat) {
        row.figure = l.what;
        row.measured = bench::fmt("%.1f us", l.kv);
        row.ref_value = bench::fmt("%.1f us", l.rv);
        row.ratio = bench::ratio_text(l.kv, l.rv);
        rep.add(row);
    }
    rep.note(bench::fmt("UART: %zu samples, max %.1f us (plain thread: %zu, max %.1f us); "
                        "stream bytes out of order: %zu (plain thread: %zu)",
                        ks.n, ks.max, rs.n, rs.max, k.wrong, r.wrong));
    if (k.broken || r.broken) {
        rep.note(bench::fmt("a read or write failed: %s", k.broken ? "UART" : "plain thread"));
    }
}

void add_paced_rows(bench::Report &rep) {
    if (g_paced_run.bytes == 0u) {
        return;
    }
    bench::Row row;
    row.section = bench::fmt("UART paced at %u baud, UNIX socket (Linux port)", kPacedBaud);
    row.reference = "the line's rate, 10 bits a byte";
    row.ref_value = bench::fmt("%.0f bytes/s", kPacedBaud / 10.0);
    row.target = bench::fmt(">= %.0f %%", kPacedTarget * 100.0);
    const struct {
        const char *what;
        double share;
    } dirs[] = {{"received", g_paced_in}, {"transmitted", g_paced_out}};
    for (const auto &d : dirs) {
        row.figure = bench::fmt("%zu KiB %s", g_paced_run.bytes / 1024u, d.what);
        row.measured = bench::fmt("%.0f bytes/s", d.share * kPacedBaud / 10.0);
        row.ratio = bench::fmt("%.2f %%", d.share * 100.0);
        row.verdict = bench::verdict(d.share >= kPacedTarget && d.share <= 1.0);
        rep.add(row);
    }
    if (g_paced_run.m.broken || g_paced_run.m.wrong != 0u) {
        rep.note(bench::fmt("paced UART: %s, %zu bytes out of order",
                            g_paced_run.m.broken ? "a read or write failed" : "no failure",
                            g_paced_run.m.wrong));
    }
}

// The paced UART: the peer's bytes in, then as many out; each timed as a
// share of the line's rate.
void measure_paced() {
    Run &r = g_paced_run;
    static char buf[kChunk];
    INT8U err;
    const double line_s = static_cast<double>(r.bytes) * 10.0 / kPacedBaud;
    std::uint64_t t0 = bench::now_ns();
    r.m.broken = OSUartWrite(&g_paced, "g", 1u, kTimeoutTicks, &err) != 1u;
    for (std::size_t got = 0; !r.m.broken && got < r.bytes;) {
        const INT32U want = static_cast<INT32U>(std::min(sizeof buf, r.bytes - got));
        const INT32U n = OSUartRead(&g_paced, buf, want, kTimeoutTicks, &err);
        for (INT32U i = 0; i < n; ++i) {
            r.m.wrong += buf[i] != pattern(got + i) ? 1u : 0u;
        }
        got += n;
        r.m.broken = n == 0u;
    }
    g_paced_in = line_s / (static_cast<double>(bench::now_ns() - t0) / 1e9);
    t0 = bench::now_ns();
    for (std::size_t sent = 0; !r.m.broken && sent < r.bytes;) {
        const INT32U n = static_cast<INT32U>(std::min(sizeof buf, r.bytes - sent));
        r.m.broken = OSUartWrite(&g_paced, buf, n, kTimeoutTicks, &err) != n;
        sent += n;
    }
    r.m.broken = r.m.broken || OSUartFlush(&g_paced, kTimeoutTicks) != OS_ERR_NONE;
    g_paced_out = line_s / (static_cast<double>(bench::now_ns() - t0) / 1e9);
}

void Reader(void *) {
    consume(
        [](char *p, std::size_t n) -> std::size_t {
            INT8U err;
            return OSUartRead(&g_uart, p, static_cast<INT32U>(n), kTimeoutTicks, &err);
        },
        [](const char *p, std::size_t n) {
            INT8U err;
            return OSUartWrite(&g_uart, p, static_cast<INT32U>(n), kTimeoutTicks, &err) == n;
        },
        g_uart_run.bytes, g_uart_run.samples, &g_uart_run.m);
    if (g_paced_run.bytes != 0u) {
        measure_paced();
    }
    bench::Report rep("the UART on the Linux port");
    add_rows(rep);
    add_paced_rows(rep);
    rep.print(g_argc, g_argv);
    unlink(g_uart_run.path.c_str());
    unlink(g_paced_run.path.c_str());
    std::exit(0);
}

unsigned arg(int argc, char **argv, const char *name, unsigned dflt, unsigned lo, unsigned hi) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            const unsigned v = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
            return std::min(hi, std::max(lo, v));
        }
    }
    return dflt;
}

#ifndef ORVALK_BENCH_UART_SILENT
#define ORVALK_BENCH_UART_SILENT 0
#endif

void Silent(void *) {
    OSStatInit();
    for (;;) {
        char c;
        INT8U err;
        (void)OSUartRead(&g_uart, &c, 1u, 0u, &err);
    }
}

// Opens a UART whose ring is one chunk; false, with a line naming it, if
// it does not open.
bool open_uart(OS_UART *u, const char *spec, INT8U line, INT8U *ring, const char *what) {
    if (OSUartOpen(u, spec, line, ring, kChunk) == OS_ERR_NONE) {
        return true;
    }
    std::fprintf(stderr, "%s did not open (%s)\n", what, std::strerror(errno));
    return false;
}

int silent_main() {
    bench::idle_hook = bench::IdleHook::WaitForInterrupt;
    OSInit();
    if (!open_uart(&g_uart, "pty", 3u, g_ring, "bench_uart_silent: the UART")) {
        return 1;
    }
    OSTaskCreate(Silent, nullptr, &g_stk[kStk - 1u], 10u);
    OSStart();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    g_argc = argc;
    g_argv = argv;
    signal(SIGPIPE, SIG_IGN);
    if (ORVALK_BENCH_UART_SILENT) {
        return silent_main();
    }
    const std::size_t bytes =
        static_cast<std::size_t>(arg(argc, argv, "--mib", 16u, 1u, 256u)) * 1048576u;
    const unsigned samples = arg(argc, argv, "--samples", 2000u, 100u, 20000u);
    const std::size_t paced =
        static_cast<std::size_t>(arg(argc, argv, "--paced-kib", 64u, 0u, 1024u)) * 1024u;
    const std::string base = "/tmp/orvalk-bench-uart-" + std::to_string(getpid());
    g_ref = Run{base + "-ref.sock", bytes, samples, {}};
    g_uart_run = Run{base + ".sock", bytes, samples, {}};
    g_paced_run = Run{base + "-paced.sock", paced, 0u, {}};
    pthread_t t;
    pthread_create(&t, nullptr, reference_thread, nullptr);
    pthread_join(t, nullptr);

    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--idle-wait") == 0) {
            bench::idle_hook = bench::IdleHook::WaitForInterrupt;
        }
    }
    // The peer starts before the port does, and connects once the UART
    // listens.
    start_peer(g_uart_run.path, bytes, samples);
    OSInit();
    const std::string spec = "unix-listen:" + g_uart_run.path;
    if (!open_uart(&g_uart, spec.c_str(), 3u, g_ring, "bench_uart: the UART")) {
        return 1;
    }
    if (paced != 0u) {
        const std::string paced_spec =
            "unix-listen:" + g_paced_run.path + ",baud=" + std::to_string(kPacedBaud);
        start_peer(g_paced_run.path, paced, 0u);
        if (!open_uart(&g_paced, paced_spec.c_str(), 4u, g_paced_ring,
                       "bench_uart: the paced UART")) {
            return 1;
        }
    }
    OSTaskCreate(Reader, nullptr, &g_stk[kStk - 1u], 10u);
    OSStart();
    return 0;
}
