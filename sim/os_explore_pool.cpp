// os_explore_pool.cpp - runs a list of schedules in worker processes.
//
// Invariants this file owns:
//  - the workers take the items in chunks of kChunk, in increasing order,
//    from a counter in shared memory (so a worker slowed by another program
//    on its processor takes fewer), each in a forked copy of the caller (its
//    own system, its own kernel), and never make an item above the lowest
//    failing item any worker has found so far (a word in shared memory):
//    every item below the first failure is made, and the first failure is
//    the same whatever the number of workers;
//  - every item made yields one record; a worker that dies during an item
//    yields a Crash record for that item (its number is in shared memory
//    while it runs);
//  - with one job the items are made in the calling process, in order.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os_explore_pool.h"

namespace os_explore {

namespace {

constexpr std::uint64_t kNone = ~0ull;
constexpr std::size_t kFlushEvery = 512u;
constexpr std::uint64_t kChunk = 16u;

struct Shared {
    std::atomic<std::uint64_t> next; // the first item no worker has taken
    std::atomic<std::uint64_t> best;
    std::atomic<int> out_of_time;
    std::atomic<std::uint64_t> current[kMaxJobs];
    std::atomic<std::uint64_t> since[kMaxJobs]; // when current[] began
};

void lower_to(std::atomic<std::uint64_t> &best, std::uint64_t v) {
    std::uint64_t cur = best.load();
    while (v < cur && !best.compare_exchange_weak(cur, v)) {
    }
}

bool write_all(int fd, const void *p, std::size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0u) {
        const ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        c += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Makes the items start .. start + kChunk - 1; false when the time is up.
template <typename Flush>
bool make_chunk(const Pool &p, unsigned w, Shared &sh, std::uint64_t start, std::vector<Rec> &buf,
                Flush &flush) {
    const std::uint64_t end = std::min(p.count, start + kChunk);
    static Schedule s;
    for (std::uint64_t i = start; i < end; ++i) {
        if (i > sh.best.load(std::memory_order_relaxed)) {
            return true;
        }
        if (p.deadline_ns != 0u && now_ns() > p.deadline_ns) {
            sh.out_of_time.store(1);
            return false;
        }
        // In this order, and seen in this order by the explorer's watch.
        sh.since[w].store(now_ns());
        sh.current[w].store(i);
        p.schedule(i, s);
        const Run r = run_once(*p.sc, s, p.lim);
        buf.push_back(Rec{i, r.points, static_cast<std::uint8_t>(r.outcome), {0, 0, 0}});
        sh.current[w].store(kNone);
        if (failed(r.outcome)) {
            lower_to(sh.best, i);
            flush();
        } else if (buf.size() >= kFlushEvery) {
            flush();
        }
    }
    return true;
}

// The loop of one worker (or of the caller with one job).
void work(const Pool &p, unsigned w, Shared &sh, int fd, std::vector<Rec> *out) {
    std::vector<Rec> buf;
    auto flush = [&] {
        if (fd >= 0 && !buf.empty()) {
            write_all(fd, buf.data(), buf.size() * sizeof(Rec));
        } else if (out != nullptr) {
            out->insert(out->end(), buf.begin(), buf.end());
        }
        buf.clear();
    };
    for (;;) {
        const std::uint64_t start = sh.next.fetch_add(kChunk);
        if (start >= p.count || start > sh.best.load() ||
            !make_chunk(p, w, sh, start, buf, flush)) {
            break;
        }
    }
    flush();
}

struct Worker {
    pid_t pid = -1;
    int fd = -1;
    bool killed = false; // for a run that did not end in time
    std::vector<char> bytes;
};

std::string hung_text(std::uint32_t millis) {
    return "the run did not end within " + thousands(millis) +
           " ms and was killed (a task that spins without a critical section or a point?)";
}

// Kills the workers whose run has taken longer than the limit.
void watch(std::vector<Worker> &ws, const Shared &sh, std::uint32_t run_millis) {
    if (run_millis == 0u) {
        return;
    }
    const std::uint64_t now = now_ns();
    for (std::size_t w = 0; w < ws.size(); ++w) {
        // The same item before and after reading its start: not a new one
        // whose start was not yet written.
        const std::uint64_t item = sh.current[w].load();
        const std::uint64_t since = sh.since[w].load();
        const bool busy = item != kNone && sh.current[w].load() == item && since != 0u;
        if (busy && !ws[w].killed && now > since && now - since > run_millis * 1000000ull) {
            kill(ws[w].pid, SIGKILL);
            ws[w].killed = true;
        }
    }
}

void take_records(Worker &wk, std::vector<Rec> &out) {
    const std::size_t n = wk.bytes.size() / sizeof(Rec);
    for (std::size_t i = 0; i < n; ++i) {
        Rec r;
        std::memcpy(&r, wk.bytes.data() + i * sizeof(Rec), sizeof r);
        out.push_back(r);
    }
    wk.bytes.erase(wk.bytes.begin(), wk.bytes.begin() + static_cast<long>(n * sizeof(Rec)));
}

// Reads every worker's records until all have closed their pipes.
void gather(std::vector<Worker> &ws, std::vector<Rec> &out, const Shared &sh,
            std::uint32_t run_millis) {
    std::size_t open = ws.size();
    std::vector<pollfd> fds(ws.size());
    char chunk[65536];
    while (open > 0u) {
        for (std::size_t i = 0; i < ws.size(); ++i) {
            fds[i] = pollfd{ws[i].fd, POLLIN, 0};
        }
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) {
            break;
        }
        watch(ws, sh, run_millis);
        for (std::size_t i = 0; i < ws.size(); ++i) {
            if (ws[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t n = read(ws[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                ws[i].bytes.insert(ws[i].bytes.end(), chunk, chunk + n);
                take_records(ws[i], out);
            } else if (n == 0 || errno != EINTR) {
                close(ws[i].fd);
                ws[i].fd = -1;
                --open;
            }
        }
    }
}

} // namespace

std::uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// The processors this process may run on (taskset, a container's share),
// not every processor of the machine.
unsigned processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    long n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (n < 1) {
        n = sysconf(_SC_NPROCESSORS_ONLN);
    }
    return n < 1 ? 1u : static_cast<unsigned>(std::min<long>(n, kMaxJobs));
}

namespace {

// The state the workers share: in memory that stays shared across fork.
Shared &map_shared() {
    void *mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        std::perror("os_explore: mmap");
        std::exit(2);
    }
    Shared &sh = *new (mem) Shared;
    sh.next.store(0u);
    sh.best.store(kNone);
    sh.out_of_time.store(0);
    for (auto &c : sh.current) {
        c.store(kNone);
    }
    return sh;
}

void unmap_shared(Shared &sh) {
    sh.~Shared();
    munmap(&sh, sizeof(Shared));
}

// Forks the workers, each writing its records to a pipe of its own.
std::vector<Worker> start_workers(const Pool &p, unsigned jobs, Shared &sh) {
    std::fflush(nullptr); // else a worker would write the caller's buffered output again
    std::vector<Worker> ws(jobs);
    for (unsigned w = 0; w < jobs; ++w) {
        int fds[2];
        if (pipe(fds) != 0) {
            std::perror("os_explore: pipe");
            std::exit(2);
        }
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("os_explore: fork");
            std::exit(2);
        }
        if (pid == 0) {
            close(fds[0]);
            for (unsigned o = 0; o < w; ++o) {
                close(ws[o].fd);
            }
            work(p, w, sh, fds[1], nullptr);
            std::fflush(nullptr);
            _exit(0); // no exit handlers: they belong to the caller
        }
        close(fds[1]);
        ws[w].pid = pid;
        ws[w].fd = fds[0];
    }
    return ws;
}

// Waits for every worker; one that did not end cleanly in the middle of a
// run leaves that run's record: hung when the watch killed it, else a crash.
void reap_workers(const std::vector<Worker> &ws, const Shared &sh, std::vector<Rec> &recs) {
    for (unsigned w = 0; w < ws.size(); ++w) {
        int status = 0;
        while (waitpid(ws[w].pid, &status, 0) < 0 && errno == EINTR) {
        }
        const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const std::uint64_t at = sh.current[w].load();
        if (!clean && at != kNone) {
            const Outcome o = ws[w].killed ? Outcome::Hung : Outcome::Crash;
            recs.push_back(Rec{at, 0u, static_cast<std::uint8_t>(o), {0, 0, 0}});
        }
    }
}

} // namespace

PoolResult run_pool(const Pool &p) {
    PoolResult res;
    Shared &sh = map_shared();
    const unsigned jobs = static_cast<unsigned>(
        std::max<std::uint64_t>(1u, std::min<std::uint64_t>(p.jobs, p.count)));
    if (jobs == 1u && p.jobs == 1u) {
        work(p, 0u, sh, -1, &res.recs);
    } else {
        std::vector<Worker> ws = start_workers(p, jobs, sh);
        gather(ws, res.recs, sh, p.lim.run_millis);
        reap_workers(ws, sh, res.recs);
    }
    res.out_of_time = sh.out_of_time.load() != 0;
    unmap_shared(sh);
    std::sort(res.recs.begin(), res.recs.end(),
              [](const Rec &a, const Rec &b) { return a.index < b.index; });
    return res;
}

namespace {

// The run's outcome as the child reports it: "outcome points fingerprint
// ticks reason".
std::string run_text(const Run &r) {
    return std::to_string(static_cast<int>(r.outcome)) + " " + std::to_string(r.points) + " " +
           std::to_string(r.fingerprint) + " " + std::to_string(r.ticks) + " " + r.reason;
}

// Reads the child's report until it closes the pipe; kills the child once
// the run has taken longer than lim.run_millis (killed says so).
std::string read_report(int fd, pid_t pid, const Limits &lim, bool &killed) {
    std::string msg;
    char chunk[4096];
    const std::uint64_t started = now_ns();
    killed = false;
    for (;;) {
        pollfd pf{fd, POLLIN, 0};
        const int ready = poll(&pf, 1u, 100);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            if (!killed && lim.run_millis != 0u &&
                now_ns() - started > lim.run_millis * 1000000ull) {
                kill(pid, SIGKILL);
                killed = true;
            }
            continue;
        }
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            msg.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return msg;
}

// The run from the child's report; without one, hung when it was killed,
// else a crash with the child's end.
Run run_from_report(const std::string &msg, bool killed, int status, const Limits &lim) {
    Run r;
    int outcome = 0;
    unsigned points = 0, fp = 0, ticks = 0;
    int used = 0;
    if (std::sscanf(msg.c_str(), "%d %u %u %u %n", &outcome, &points, &fp, &ticks, &used) >= 4) {
        r.outcome = static_cast<Outcome>(outcome);
        r.points = points;
        r.fingerprint = fp;
        r.ticks = ticks;
        r.reason = msg.substr(static_cast<std::size_t>(used));
    } else if (killed) {
        r.outcome = Outcome::Hung;
        r.reason = hung_text(lim.run_millis);
    } else {
        r.outcome = Outcome::Crash;
        r.reason =
            WIFSIGNALED(status)
                ? "the run ended the process with signal " + std::to_string(WTERMSIG(status)) +
                      " (" + strsignal(WTERMSIG(status)) + ")"
                : "the run ended the process with status " + std::to_string(WEXITSTATUS(status));
    }
    return r;
}

} // namespace

Run run_isolated(const OS_EXPLORE_SCENARIO &sc, const Schedule &s, const Limits &lim,
                 bool in_process) {
    if (in_process) {
        return run_once(sc, s, lim);
    }
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("os_explore: pipe");
        std::exit(2);
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string msg = run_text(run_once(sc, s, lim));
        write_all(fds[1], msg.data(), msg.size());
        std::fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);
    bool killed = false;
    const std::string msg = read_report(fds[0], pid, lim, killed);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return run_from_report(msg, killed, status, lim);
}

} // namespace os_explore
