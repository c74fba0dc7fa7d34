// The peer of uart_app on the Linux port: starts it with a UART on a
// pseudo-terminal, a TCP or UNIX socket or its standard streams, finds the
// device from the start line ("Orvalk UART1: ..."), sends a stream through
// it, and checks that the echo comes back whole, in order and upper-cased,
// and that the program ends with status 0 (no overrun). One line at the end:
// "PASS ..." or "FAIL ...".
//
//   uart_drive pty|tcp|unix|stdio|pty+tcp UART_APP [BYTES [BAUD]]
//                 pty+tcp: the pseudo-terminal and the TCP socket at once,
//                 each with a program of its own, so that two slow streams
//                 take the time of one
//   uart_drive overrun UART_APP
//                 200 bytes at once into a pseudo-terminal without flow
//                 control, to a reader that looks late (uart_app slow)
//   uart_drive pause UART_APP BAUD
//                 through a paced pseudo-terminal, a burst, a pause of
//                 twice its line time, and the same burst again: neither
//                 comes back faster than the line carries it (after a
//                 pause the line starts afresh, it does not make up for it)
//
// With BAUD the program's UART is paced ("...,baud=BAUD"): the exchange
// must then take at least as long as BYTES at ten bits a byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const std::string &why) {
    std::printf("FAIL %s\n", why.c_str());
    std::fflush(stdout);
    std::exit(1);
}

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Child {
    pid_t pid = -1;
    int out = -1; // its standard output
    int in = -1;  // its standard input (stdio only)
};

Child start(const char *app, const char *mode, const std::string &spec) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) {
        fail("pipe");
    }
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(in[0], STDIN_FILENO);
        close(out[0]);
        close(out[1]);
        close(in[0]);
        close(in[1]);
        execl(app, app, mode, spec.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    c.out = out[0];
    c.in = in[1];
    return c;
}

// The text after "Orvalk UART1: " on the child's first line.
std::string start_line(const Child &c) {
    std::string line;
    const double until = now_s() + 10.0;
    char ch;
    while (now_s() < until) {
        pollfd p = {c.out, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            if (read(c.out, &ch, 1) != 1) {
                break;
            }
            if (ch == '\n') {
                const std::string prefix = "Orvalk UART1: ";
                if (line.compare(0, prefix.size(), prefix) != 0) {
                    fail("the start line is \"" + line + "\"");
                }
                return line.substr(prefix.size());
            }
            line += ch;
        }
    }
    fail("no start line from the program (got \"" + line + "\")");
}

int open_pty(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    termios t;
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
        fail("cannot open " + path + ": " + std::strerror(errno));
    }
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// The bytes sent: 'a' + (i * 7) % 26.
std::string pattern(size_t total) {
    std::string s;
    for (size_t i = 0; i < total; i++) {
        s += static_cast<char>('a' + (i * 7u) % 26u);
    }
    return s;
}

// Writes 200 bytes of the pattern at once; the program judges what it got.
int overrun(const char *app) {
    Child c = start(app, "slow", "pty,flow=none");
    const int fd = open_pty(start_line(c));
    const std::string bytes = pattern(200u);
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        fail("overrun: the write to the terminal");
    }
    int status = 0;
    waitpid(c.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("overrun: the program ended with status " + std::to_string(status));
    }
    std::printf("PASS overrun: the first 16 bytes kept, 184 counted\n");
    return 0;
}

int connect_to(const std::string &where, bool tcp) {
    const int fd = socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM, 0);
    int rc;
    if (tcp) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::atoi(where.substr(where.rfind(':') + 1).c_str())));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", where.c_str());
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    if (rc != 0) {
        fail("cannot connect to " + where + ": " + std::strerror(errno));
    }
    return fd;
}

std::string upper(std::string s) {
    for (char &ch : s) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return s;
}

// Sends `sent` on wfd while reading the echo from rfd, until as many bytes
// came back. The time allowed: 20 s, and three times what the line needs
// when it is paced.
std::string exchange(int wfd, int rfd, const std::string &sent, double least) {
    fcntl(wfd, F_SETFL, fcntl(wfd, F_GETFL) | O_NONBLOCK);
    std::string got;
    size_t off = 0;
    const double until = now_s() + 20.0 + 3.0 * least;
    while (got.size() < sent.size() && now_s() < until) {
        pollfd p[2] = {{rfd, POLLIN, 0}, {off < sent.size() ? wfd : -1, POLLOUT, 0}};
        if (poll(p, 2, 100) <= 0) {
            continue;
        }
        if ((p[1].revents & POLLOUT) != 0) {
            const ssize_t w = write(wfd, sent.data() + off, std::min<size_t>(sent.size() - off, 1024u));
            off += w > 0 ? static_cast<size_t>(w) : 0u;
        }
        if ((p[0].revents & (POLLIN | POLLHUP)) != 0) {
            char buf[4096];
            const ssize_t n = read(rfd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
    }
    return got;
}

// The first byte where got and want differ, for a failure's line.
std::string differs(const std::string &got, const std::string &want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) {
        i++;
    }
    return "the echo differs from byte " + std::to_string(i) + " (" + std::to_string(got.size()) + " of " +
           std::to_string(want.size()) + " bytes came back)";
}

// Waits up to 10 s for the program to end; its status.
int wait_end(const Child &c) {
    int status = 0;
    const double until = now_s() + 10.0;
    while (waitpid(c.pid, &status, WNOHANG) == 0) {
        if (now_s() > until) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &status, 0);
            fail("the program did not end after the '!'");
        }
        usleep(10000);
    }
    return status;
}

// A burst, a pause while the line is idle, the burst again: each must take
// at least its line time. A pacing that kept one schedule across the pause
// would send the second burst at once.
int pause_bursts(const char *app, long baud) {
    if (baud <= 0) {
        fail("pause: no baud rate");
    }
    Child c = start(app, "echo", "pty,baud=" + std::to_string(baud));
    const int fd = open_pty(start_line(c));
    const std::string burst = pattern(4096u);
    const double line = static_cast<double>(burst.size()) * 10.0 / static_cast<double>(baud);
    double took[2];
    for (int k = 0; k < 2; k++) {
        if (k == 1) {
            usleep(static_cast<useconds_t>(2.0 * line * 1e6));
        }
        const double t0 = now_s();
        const std::string got = exchange(fd, fd, burst, line);
        took[k] = now_s() - t0;
        if (got != upper(burst)) {
            fail("pause: burst " + std::to_string(k + 1) + ": " + differs(got, upper(burst)));
        }
        if (took[k] < line) {
            fail("pause: burst " + std::to_string(k + 1) + " of " + std::to_string(burst.size()) + " bytes at " +
                 std::to_string(baud) + " baud came back in " + std::to_string(took[k]) + " s, less than the " +
                 std::to_string(line) + " s the line needs");
        }
    }
    if (exchange(fd, fd, "!", 0.0) != "!") {
        fail("pause: the '!' did not come back");
    }
    const int status = wait_end(c);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("pause: the program ended with status " + std::to_string(status));
    }
    std::printf("PASS pause: two bursts of %zu bytes at %ld baud in %.3f s and %.3f s (line %.3f s)\n",
                burst.size(), baud, took[0], took[1], line);
    return 0;
}

// One device: its program started, the stream sent and checked; exits on a
// failure.
int drive(const std::string &kind, const char *app, size_t total, long baud) {
    const std::string sock = "/tmp/orvalk-uart-" + std::to_string(getpid()) + ".sock";
    std::string spec = kind == "pty"     ? "pty"
                       : kind == "tcp"   ? "tcp-listen:0"
                       : kind == "unix"  ? "unix-listen:" + sock
                       : kind == "stdio" ? "stdio"
                                         : "";
    if (spec.empty()) {
        fail("unknown device " + kind);
    }
    if (baud > 0) {
        spec += ",baud=" + std::to_string(baud);
    }
    Child c = start(app, "echo", spec);
    int wfd = c.in, rfd = c.out;
    std::string where = "standard streams";
    if (kind != "stdio") {
        where = start_line(c);
        wfd = rfd = kind == "pty" ? open_pty(where) : connect_to(where, kind == "tcp");
    }
    const double least = baud > 0 ? static_cast<double>(total) * 10.0 / static_cast<double>(baud) : 0.0;
    const std::string sent = pattern(total) + '!';
    const double t0 = now_s();
    const std::string got = exchange(wfd, rfd, sent, least);
    const double took = now_s() - t0;
    const int status = wait_end(c);
    if (got != upper(sent)) {
        fail(kind + ": " + differs(got, upper(sent)));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(kind + ": the program ended with status " + std::to_string(status));
    }
    if (took < least) {
        fail(kind + ": " + std::to_string(total) + " bytes at " + std::to_string(baud) + " baud took " +
             std::to_string(took) + " s, less than the line allows");
    }
    std::printf("PASS %s (%s): %zu bytes echoed whole and in order in %.2f s\n", kind.c_str(), where.c_str(),
                sent.size(), took);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: uart_drive pty|tcp|unix|stdio|pty+tcp UART_APP [BYTES [BAUD]]\n"
                             "       uart_drive overrun UART_APP | pause UART_APP BAUD\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string kind = argv[1];
    if (kind == "overrun") {
        return overrun(argv[2]);
    }
    if (kind == "pause") {
        return pause_bursts(argv[2], argc > 3 ? std::strtol(argv[3], nullptr, 10) : 0);
    }
    const size_t total = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 65536u;
    const long baud = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 0;
    if (kind != "pty+tcp") {
        return drive(kind, argv[2], total, baud);
    }
    std::fflush(stdout);
    const pid_t tcp = fork();
    if (tcp == 0) {
        std::exit(drive("tcp", argv[2], total, baud));
    }
    const int pty = drive("pty", argv[2], total, baud);
    int status = 0;
    waitpid(tcp, &status, 0);
    return pty == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
