// os_explore_report.h - an exploration's result: its lines on standard
// output, its result file and the merge of the files of several shards
// (os_explore_report.cpp). Not installed.
#ifndef ORVALK_OS_EXPLORE_REPORT_H
#define ORVALK_OS_EXPLORE_REPORT_H

#include "os_explore_impl.h"

namespace os_explore {

struct Summary {
    // What was explored: equal in every shard of one exploration.
    std::string scenario;
    std::uint32_t fingerprint = 0;
    std::uint32_t points = 0;  // of the plain run
    std::uint32_t sources = 0; // S
    std::uint32_t strategy = 0;
    std::uint32_t bound = 0;
    std::uint32_t depth = 0;
    std::uint32_t seed = 0;
    std::uint64_t planned = 0; // random strategies: runs planned (0: until the time is up)
    std::uint32_t shards = 0;  // 0: not sharded
    // What this shard (or the merge) found.
    std::uint32_t shard = 0; // 1..shards, 0 when not sharded or merged
    std::uint64_t runs = 0;
    std::uint32_t bound_done = 0; // exhaustive: every schedule up to it
    bool exhausted = false;       // exhaustive: no schedule with more interrupts exists
    std::uint64_t partial_done = 0, partial_total = 0; // the bound after bound_done
    std::uint64_t millis = 0;
    bool failed = false;
    std::vector<std::uint64_t> key; // order of the first failure
    std::string reason, token, shrunk;
    std::uint32_t interrupts = 0; // in the shrunk schedule
};

// The chance that one depth-d run hits a given fault of depth d.
double depth_hit_chance(std::uint32_t points, std::uint32_t depth, std::uint32_t sources);

// The line that says what a pass covered.
std::string pass_text(const Summary &s);
std::string write_summary(const char *path, const Summary &s); // "" or the error
std::string read_summary(const char *path, Summary &s);
std::string merge_summaries(const std::vector<Summary> &parts, Summary &out);

} // namespace os_explore

#endif // ORVALK_OS_EXPLORE_REPORT_H
