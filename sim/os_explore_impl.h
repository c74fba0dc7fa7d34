// os_explore_impl.h - the explorer's parts, shared between its files (not
// installed): one run of a schedule (os_explore_run.cpp), tokens
// (os_explore_token.cpp), the checks of its input (os_explore_check.cpp)
// and the strategies, workers and reports (os_explore.cpp).
#ifndef ORVALK_OS_EXPLORE_IMPL_H
#define ORVALK_OS_EXPLORE_IMPL_H

#include <cstdint>
#include <string>
#include <vector>

#include "os_explore.h"

namespace os_explore {

// One injected interrupt: at point `point` (1 = the first point of the run),
// source `src` (0 = the tick, i = the scenario's sources[i - 1]).
struct Inj {
    std::uint32_t point;
    std::uint8_t src;
};
// Points strictly increasing.
using Schedule = std::vector<Inj>;

enum class Outcome : std::uint8_t {
    Pass = 0,
    Checks,      // the scenario returned non-zero
    PortFault,   // OSSimFaultCount
    Kernel,      // OS_KernelCheck
    NeverBlocks, // max_points / 2 points without the host
    TooLong,     // more than max_points points
    Crash,       // the worker process ended during the run
    Hung,        // the run did not end in time (killed)
};
bool failed(Outcome o);
const char *outcome_name(Outcome o);

// A delivered interrupt: where, from which source, in which task.
struct Delivery {
    std::uint32_t point;
    std::uint8_t src;
    std::uint8_t prio;
};

struct Run {
    Outcome outcome = Outcome::Pass;
    std::uint32_t points = 0;        // points the run reached
    std::uint32_t ticks = 0;         // OSSimTick calls the scenario made
    std::uint32_t fingerprint = 0;   // of its point sequence and sources; plain runs only
    std::vector<Delivery> delivered; // with Limits::deliveries only
    std::string reason;
};

// The scenario's sources in the order tokens and strategies number them:
// the tick first if it is one, then the others.
std::vector<std::uint8_t> source_ids(const OS_EXPLORE_SCENARIO &sc);
std::uint32_t source_max(const OS_EXPLORE_SCENARIO &sc, std::uint8_t src);
std::string source_name(const OS_EXPLORE_SCENARIO &sc, std::uint8_t src);
// Whether adding one more interrupt from src keeps the schedule within the
// source's maximum.
bool room_for(const OS_EXPLORE_SCENARIO &sc, const Schedule &s, std::uint8_t src);

// What bounds a run: its points, and the ticks that may come early (those
// the host raises in the plain run; an early tick is one of them).
struct Limits {
    std::uint32_t max_points;
    std::uint32_t ticks;
    bool deliveries = false;      // fill Run::delivered (a replay's report needs it)
    std::uint32_t run_millis = 0; // a run in a child process is killed after it; 0: never
};

// Runs the scenario once in this process with the schedule's interrupts.
Run run_once(const OS_EXPLORE_SCENARIO &sc, const Schedule &s, const Limits &lim);

// Tokens: "ox1:<scenario>:<fingerprint>:<interrupts>:<check>", interrupts
// "-" or e.g. "17s1,20t" (point 17 source 1, point 20 the tick).
std::string make_token(const char *scenario, std::uint32_t fingerprint, const Schedule &s);
// Empty on success; else the one line that says why the token is refused.
// The fingerprint is checked by the caller (it needs the plain run).
std::string parse_token(const std::string &token, const OS_EXPLORE_SCENARIO &sc,
                        std::uint32_t &fingerprint, Schedule &s);
std::string schedule_text(const OS_EXPLORE_SCENARIO &sc, const Schedule &s);

// The checks of the input (os_explore_check.cpp): empty when it may be
// explored, else the one line that says why not.
std::string check_scenario(const OS_EXPLORE_SCENARIO *sc);
std::string check_options(const OS_EXPLORE_OPTIONS &o);

// Small helpers.
std::uint32_t fnv(std::uint32_t h, std::uint32_t v);
constexpr std::uint32_t kFnvBasis = 2166136261u;
std::string thousands(std::uint64_t n);

} // namespace os_explore

#endif // ORVALK_OS_EXPLORE_IMPL_H
