/*
 * os_explore.h - the explorer: runs a scenario on the simulation port again
 * and again, each time with interrupts and ticks delivered at other points,
 * and reports the first schedule that fails with a token that replays it.
 *
 * Points. A point is a place where a task leaves a critical section (where a
 * real processor takes a pending interrupt) or calls OSSimPoint() with
 * interrupts enabled (os_point.h). An interrupt is never placed where the
 * interrupt flag is 0, in the idle task, inside an interrupt handler or
 * before OSStart. Code built with -finstrument-functions (the CMake target
 * Orvalk::entry_points) also has a point at every function entry. Points
 * are numbered in the order a run reaches them, from 1; a run without
 * injected interrupts is the plain run, and the sequence of its points
 * (kind, current priority, OSTime) gives the scenario's fingerprint. A schedule is the list of
 * points that get an interrupt, and from which source: since every run is deterministic, that list
 * replays exactly the same run, on i386 and x86_64 and after a rebuild of the same sources.
 *
 * Sources. The clock tick (at most `ticks` early ticks a run: a tick the
 * host's next OSSimTick would have raised arrives at the point instead,
 * virtual time moving with it; that OSSimTick then only returns; only as
 * many ticks as the host raises in the plain run can come early) and any
 * number of interrupt sources (line, handler, argument, at most `max` a run).
 *
 * A scenario is a function that starts from OSInit, resets the state of the
 * application it tests, creates its tasks, calls OSStart, drives the system
 * with the OSSim* calls and returns 0 when its checks hold. A run also fails
 * when the port records a fault (OSSimFaultCount), when OS_KernelCheck finds
 * the kernel inconsistent at the end, when a task runs `max_points` / 2
 * points without the host running again (a task that never blocks), when
 * the run passes `max_points` points in all, and when a run in a worker
 * process takes longer than `run_millis` (a task that spins without a
 * point cannot be stopped otherwise: it is killed). Such a run is abandoned
 * in the middle (the host's stack is unwound without destructors: keep no C++
 * object with a destructor in the scenario's own frame).
 *
 * Strategies.
 *  - OS_EXPLORE_EXHAUSTIVE: every schedule with at most `bound` interrupts,
 *    by bound (0, then every schedule with 1, then 2, ...), until the bound
 *    or the budget is reached; a pass says which bound was covered at how
 *    many points.
 *  - OS_EXPLORE_RANDOM: run r (0, 1, ...) places 1 to `bound` interrupts at
 *    points drawn from the plain run's k points, from (seed, r) alone.
 *  - OS_EXPLORE_DEPTH: each run places exactly `depth` interrupts at d
 *    distinct points drawn uniformly from the first k, each from a source
 *    drawn uniformly from the S sources. A fault that shows whenever d given
 *    sources interrupt at d given points among those k (a fault of depth d)
 *    is hit by one run with probability at least p = 1 / (C(k, d) * S^d),
 *    and by R runs with 1 - (1 - p)^R; without a run budget the explorer
 *    makes the runs that reach `confidence` (per mille) and says so.
 * The budget is a number of runs and/or a time; at least one of the two (or
 * the exhaustive strategy's bound) must end the exploration.
 *
 * Failure report. The first failing schedule (the fewest interrupts, then
 * the earliest) is printed as one line with its reason and token; the
 * explorer then shrinks it (drops interrupts while the same kind of failure
 * remains) and prints the shrunk token. A token given back (the option
 * `replay`, the argument --replay or the environment variable
 * ORVALK_EXPLORE_REPLAY) replays exactly that schedule, once, and with
 * `record` writes the recorder's timeline of it (trace-event JSON; draw it
 * with tools/trace2svg.py). A token of another scenario, of a build whose
 * points differ, or a damaged one is refused with one line.
 *
 * Scale. The runs are spread over worker processes (`jobs`; 0 = one per
 * processor), each its own system; with jobs 1 the runs are made in the
 * calling process. Shard K of N (option, --shard K/N or ORVALK_EXPLORE_SHARD)
 * makes exactly its part of the unsharded exploration: the random strategies
 * split runs by number, the exhaustive one by the first interrupt's point
 * and source. `report` writes the shard's result to a file, and
 * OSExploreMerge (--merge) adds such files up into one report.
 *
 * Plain C11 and C++20 with C linkage. Call from the host context (main or a
 * test), never from a task.
 */
#ifndef ORVALK_OS_EXPLORE_H
#define ORVALK_OS_EXPLORE_H

#include "orvalk.h"
#include "os_point.h"
#include "os_sim.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An interrupt source of a scenario. */
typedef struct os_explore_source {
    const char *name;   /* for reports, e.g. "button" */
    INT8U line;         /* 1-7, as the recorder shows it (0 is the tick) */
    OS_SIM_ISR handler; /* runs between OSIntEnter and OSIntExit */
    void *arg;
    INT32U max; /* deliveries per run at most, 1 or more */
} OS_EXPLORE_SOURCE;

typedef int (*OS_EXPLORE_FN)(void *arg);

/* A scenario: name (letters, digits and '_', at most 40), the function and
 * what may arrive. */
typedef struct os_explore_scenario {
    const char *name;
    OS_EXPLORE_FN run;
    void *arg;
    INT32U ticks; /* early ticks per run at most; 0: the tick is no source */
    const OS_EXPLORE_SOURCE *sources;
    INT32U nsources;
} OS_EXPLORE_SCENARIO;

#define OS_EXPLORE_EXHAUSTIVE 1u
#define OS_EXPLORE_RANDOM 2u
#define OS_EXPLORE_DEPTH 3u

typedef struct os_explore_options {
    INT8U strategy;
    INT32U bound;      /* exhaustive: interrupts at most; random: per run at most */
    INT32U depth;      /* OS_EXPLORE_DEPTH: interrupts per run */
    INT32U confidence; /* OS_EXPLORE_DEPTH without runs: per mille, 1-999 */
    INT32U seed;
    INT32U runs;   /* budget in runs (0: none) */
    INT32U millis; /* budget in milliseconds (0: none) */
    INT32U jobs;   /* worker processes; 0: one per processor */
    INT32U shard;  /* 1..shards, or 0 with shards 0: not sharded */
    INT32U shards;
    INT32U max_points;  /* per run; 0: 200000 */
    INT32U run_millis;  /* a run in a worker is killed after it; 0: 10000 */
    const char *replay; /* a token: replay it instead of exploring */
    const char *record; /* with replay: the timeline's file */
    const char *report; /* the result file for OSExploreMerge, or null */
    BOOLEAN quiet;      /* print nothing */
} OS_EXPLORE_OPTIONS;

#define OS_EXPLORE_PASS 0u  /* no failure within the budget */
#define OS_EXPLORE_FAIL 1u  /* a failing schedule (or the replayed one fails) */
#define OS_EXPLORE_ERROR 2u /* bad input: nothing was run */

#define OS_EXPLORE_TOKEN_SIZE 256u
#define OS_EXPLORE_TEXT_SIZE 256u

typedef struct os_explore_result {
    INT8U status;
    INT32U runs;       /* runs made (this shard's part) */
    INT32U points;     /* points of the plain run */
    INT32U bound_done; /* exhaustive: every schedule up to this bound was run */
    INT32U interrupts; /* of the shrunk failing schedule */
    INT32U millis;
    char token[OS_EXPLORE_TOKEN_SIZE];  /* the first failing schedule */
    char shrunk[OS_EXPLORE_TOKEN_SIZE]; /* the same, shrunk */
    char text[OS_EXPLORE_TEXT_SIZE];    /* the failure's reason, or the error */
    char where[OS_EXPLORE_TEXT_SIZE];   /* replay: the interrupts it delivered, where */
} OS_EXPLORE_RESULT;

/* Options with the defaults: exhaustive, bound 2, 10 s, every processor,
 * seed 1, depth 2, confidence 990; then the environment variables
 * ORVALK_EXPLORE_REPLAY, ORVALK_EXPLORE_SHARD (K/N), ORVALK_EXPLORE_JOBS and
 * ORVALK_EXPLORE_RECORD where set. */
void OSExploreDefaults(OS_EXPLORE_OPTIONS *opt);

/* Explores (or replays) the scenario. Prints one line per finding unless
 * quiet. Returns the status, also in res (which may be null). */
INT8U OSExplore(const OS_EXPLORE_SCENARIO *scenario, const OS_EXPLORE_OPTIONS *opt,
                OS_EXPLORE_RESULT *res);

/* For a test program's main: the defaults, then the arguments
 *   --strategy exhaustive|random|depth  --bound B  --depth D  --seed S
 *   --runs N  --seconds T  --jobs J  --shard K/N  --replay TOKEN
 *   --record FILE.json  --report FILE  --merge FILE...
 * then OSExplore (or OSExploreMerge). Returns the exit status: 0 pass,
 * 1 failure, 2 bad input. */
int OSExploreMain(const OS_EXPLORE_SCENARIO *scenario, int argc, char **argv);

/* Adds up the result files of shards 1..N of one exploration into one
 * report (printed unless quiet). Refuses files of other explorations, a shard
 * missing or given twice. */
INT8U OSExploreMerge(const char *const *files, INT32U nfiles, BOOLEAN quiet,
                     OS_EXPLORE_RESULT *res);

/* From a scenario (host or task): the reason its checks failed, shown in the
 * report instead of the return code. */
void OSExploreReason(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* ORVALK_OS_EXPLORE_H */
