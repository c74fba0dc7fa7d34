/*
 * proc_usage.h - processor time and resident memory of a whole process group,
 * read from /proc.
 *
 * The port's threads are each a thread group of their own, so they appear in
 * /proc as separate processes that share one process group (and one address
 * space). Processor time is summed over every thread of every process of the
 * group; resident memory is counted once per address space, processes that
 * share one being found with kcmp(KCMP_VM).
 */
#ifndef ORVALK_BENCH_PROC_USAGE_H
#define ORVALK_BENCH_PROC_USAGE_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <vector>

namespace bench {

// The processes (thread group ids) whose process group is pgid.
std::vector<pid_t> group_processes(pid_t pgid);

// A thread's use of the processors so far: /proc/.../schedstat, or the user
// and system times of /proc/<tid>/stat where the kernel keeps no schedstat.
struct ThreadTime {
    std::uint64_t ns = 0;     // time on a processor
    std::uint64_t slices = 0; // times it was given a processor
};

// Per thread id, every thread of every process in the group.
std::map<pid_t, ThreadTime> group_thread_times(pid_t pgid);

// Use between two readings: threads in both count their difference, threads
// that appeared in between count in full.
ThreadTime used_between(const ThreadTime *before, const ThreadTime &after);
std::uint64_t time_between(const std::map<pid_t, ThreadTime> &before,
                           const std::map<pid_t, ThreadTime> &after);

// The nice value of thread tid, or 0 if it cannot be read.
int thread_nice(pid_t tid);

// The thread ids of the thread group pid.
std::vector<pid_t> threads_of(pid_t pid);

struct GroupMemory {
    std::uint64_t rss_bytes = 0; // resident memory, each address space once
    unsigned address_spaces = 0; // distinct address spaces in the group
    unsigned processes = 0;
    unsigned threads = 0;
    bool exact = true; // false: kcmp was refused, grouped by sizes
};
GroupMemory group_memory(pid_t pgid);

} // namespace bench

#endif // ORVALK_BENCH_PROC_USAGE_H
