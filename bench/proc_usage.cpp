/*
 * proc_usage.cpp - see proc_usage.h.
 */
#include "proc_usage.h"

#include <dirent.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

namespace {

// Measures the processor time, niceness and memory of a process group by reading text files under
// /proc. Group members are found by scanning the numeric entries of /proc and comparing the group
// field of each stat file. Processor time is taken as snapshots keyed by thread id, and a caller
// subtracts two of them with used_between or time_between. Processes and threads may end during a
// scan, so a file that cannot be read yields false, zero or a left-out entry instead of an error.
bool read_file(const std::string &path, std::string &out) {
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    char buf[4096];
    out.clear();
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    std::fclose(f);
    return true;
}

// Field `index` (1-based, as in proc(5)) of /proc/<pid>/stat; the command
// name in parentheses may hold blanks, so counting starts after its ')'.
bool stat_field(pid_t pid, int index, long long &value) {
    std::string s;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", s)) {
        return false;
    }
    // The last ')' is searched for because the name may itself hold one. In "42 (a b) S 1 42", two
    // characters past it is S, field 3; index 5 then steps over two blanks and lands on the second
    // 42.
    std::size_t p = s.rfind(')');
    if (p == std::string::npos) {
        return false;
    }
    const char *c = s.c_str() + p + 2; // field 3 starts here
    for (int field = 3; field < index; ++field) {
        c = std::strchr(c, ' ');
        if (c == nullptr) {
            return false;
        }
        ++c;
    }
    value = std::atoll(c);
    return true;
}

// Keeps only names that are a positive number to their last character, which drops ".", ".." and
// "self". A directory that cannot be opened gives an empty list.
std::vector<pid_t> numeric_entries(const std::string &dir) {
    std::vector<pid_t> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    while (struct dirent *e = readdir(d)) {
        char *end;
        long v = std::strtol(e->d_name, &end, 10);
        if (*end == '\0' && v > 0) {
            out.push_back(static_cast<pid_t>(v));
        }
    }
    closedir(d);
    return out;
}

// The key carries its colon, as in "VmRSS:", and strtoull skips the padding behind it. An
// unreadable file and a missing key both give 0.
std::uint64_t status_kib(pid_t pid, const char *key) {
    std::string s;
    if (!read_file("/proc/" + std::to_string(pid) + "/status", s)) {
        return 0;
    }
    std::size_t p = s.find(key);
    if (p == std::string::npos) {
        return 0;
    }
    return std::strtoull(s.c_str() + p + std::strlen(key), nullptr, 10);
}

} // namespace

std::vector<pid_t> group_processes(pid_t pgid) {
    std::vector<pid_t> out;
    for (pid_t pid : numeric_entries("/proc")) {
        long long g;
        if (stat_field(pid, 5, g) && g == pgid) {
            out.push_back(pid);
        }
    }
    return out;
}

// One flat map serves the whole group because a thread id is unique among the live threads of a
// pid namespace.
std::map<pid_t, ThreadTime> group_thread_times(pid_t pgid) {
    std::map<pid_t, ThreadTime> out;
    for (pid_t pid : group_processes(pgid)) {
        std::string base = "/proc/" + std::to_string(pid) + "/task/";
        for (pid_t tid : numeric_entries(base)) {
            std::string s;
            ThreadTime t;
            if (read_file(base + std::to_string(tid) + "/schedstat", s)) {
                char *end;
                // The line holds three numbers: for "5000 300 7", ns becomes 5000 and slices 7.
                t.ns = std::strtoull(s.c_str(), &end, 10);
                std::strtoull(end, &end, 10); // time spent waiting to run
                t.slices = std::strtoull(end, nullptr, 10);
                out[tid] = t;
            } else if (long long ut, st; stat_field(tid, 14, ut) && stat_field(tid, 15, st)) {
                // No scheduler statistics in this kernel: user + system time
                // in clock ticks, coarser, and no run count.
                t.ns = static_cast<std::uint64_t>(ut + st) * 1000000000ull /
                       static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
                out[tid] = t;
            }
        }
    }
    return out;
}

// A null `before` marks a thread that the first snapshot lacks, so its whole time counts. From 100
// ns and 4 slices to 250 and 6 the result is 150 and 2; a later reading of 30 and 1 is returned as
// it stands.
ThreadTime used_between(const ThreadTime *before, const ThreadTime &after) {
    ThreadTime d = after;
    // A thread id reused by a new thread reads lower than before: count the
    // new thread in full.
    if (before != nullptr && after.ns >= before->ns && after.slices >= before->slices) {
        d.ns -= before->ns;
        d.slices -= before->slices;
    }
    return d;
}

// Walks the later snapshot only, so a thread that ended before it was taken adds nothing.
std::uint64_t time_between(const std::map<pid_t, ThreadTime> &before,
                           const std::map<pid_t, ThreadTime> &after) {
    std::uint64_t sum = 0;
    for (const auto &[tid, t] : after) {
        auto it = before.find(tid);
        sum += used_between(it == before.end() ? nullptr : &it->second, t).ns;
    }
    return sum;
}

// A result of 0 may mean normal niceness or a thread that could not be read.
int thread_nice(pid_t tid) {
    long long v = 0;
    return stat_field(tid, 19, v) ? static_cast<int>(v) : 0;
}

std::vector<pid_t> threads_of(pid_t pid) {
    return numeric_entries("/proc/" + std::to_string(pid) + "/task");
}

// Processes that share an address space each report its full resident size, so it is added once
// per space. With two processes sharing 800 KiB and a third holding 200 KiB, the sum is 1000 KiB,
// not 1800. Processes and threads are still all counted.
GroupMemory group_memory(pid_t pgid) {
    GroupMemory m;
    std::vector<pid_t> reps; // one process per address space
    for (pid_t pid : group_processes(pgid)) {
        ++m.processes;
        m.threads +=
            static_cast<unsigned>(numeric_entries("/proc/" + std::to_string(pid) + "/task").size());
        bool shared = false;
        for (pid_t r : reps) {
            // Zero means the same address space and a positive result a different one. A single
            // failed call leaves `exact` false for the whole result.
            long same = syscall(SYS_kcmp, pid, r, KCMP_VM, 0, 0);
            if (same < 0) {
                // No kcmp: processes with equal sizes are taken as one.
                m.exact = false;
                same = status_kib(pid, "VmSize:") == status_kib(r, "VmSize:") &&
                               status_kib(pid, "VmRSS:") == status_kib(r, "VmRSS:")
                           ? 0
                           : 1;
            }
            if (same == 0) {
                shared = true;
                break;
            }
        }
        if (!shared) {
            reps.push_back(pid);
            m.rss_bytes += status_kib(pid, "VmRSS:") * 1024u;
        }
    }
    m.address_spaces = static_cast<unsigned>(reps.size());
    return m;
}

} // namespace bench
