// os_explore_pool.h - the explorer's worker processes (os_explore_pool.cpp).
// Not installed.
#ifndef ORVALK_OS_EXPLORE_POOL_H
#define ORVALK_OS_EXPLORE_POOL_H

#include <functional>

#include "os_explore_impl.h"

namespace os_explore {

constexpr unsigned kMaxJobs = 256u;

// What one run left behind, sent from a worker to the explorer.
struct Rec {
    std::uint64_t index; // the item
    std::uint32_t points;
    std::uint8_t outcome; // Outcome
    std::uint8_t pad[3];
};

// Items 0 .. count - 1, item i being the schedule schedule(i, out) puts in
// out (a buffer that keeps its room from item to item).
struct Pool {
    const OS_EXPLORE_SCENARIO *sc;
    std::uint64_t count;
    std::function<void(std::uint64_t, Schedule &)> schedule;
    unsigned jobs;
    Limits lim;
    std::uint64_t deadline_ns; // 0: none
};

// A run that does not end within lim.run_millis is killed and counts as
// hung (in a worker or a child, not in the calling process).
struct PoolResult {
    std::vector<Rec> recs; // by item; none above the first failing item
    bool out_of_time = false;
};

PoolResult run_pool(const Pool &p);

// One run in a child process (or, in_process, here), so that a run that ends
// its process is reported as a crash instead of ending the explorer.
Run run_isolated(const OS_EXPLORE_SCENARIO &sc, const Schedule &s, const Limits &lim,
                 bool in_process);

std::uint64_t now_ns();
unsigned processors();

} // namespace os_explore

#endif // ORVALK_OS_EXPLORE_POOL_H
