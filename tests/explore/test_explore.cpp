// The explorer (sim/os_explore.h): each faulty scenario found within its
// budget and replayed exactly, each fix passing the same budget; the
// exhaustive strategy's schedules counted on a scenario small enough to
// enumerate by hand; shards that add up to the unsharded run; the reasons a
// run fails besides its checks; refusals of bad input; tokens committed
// here replayed on both targets.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "os_explore.h"
#include "scenarios.h"

namespace {

using Maker = OS_EXPLORE_SCENARIO (*)(int *);

OS_EXPLORE_OPTIONS options(INT8U strategy, INT32U bound_or_depth, INT32U runs) {
    OS_EXPLORE_OPTIONS o;
    OSExploreDefaults(&o);
    o.replay = nullptr; // the environment's token is for a person's replay, not these tests
    o.record = nullptr;
    o.shard = o.shards = 0u;
    o.strategy = strategy;
    o.bound = bound_or_depth;
    o.depth = bound_or_depth;
    o.runs = runs;
    o.millis = 0u;
    o.jobs = 0u;
    o.quiet = 1u;
    return o;
}

OS_EXPLORE_RESULT explore(const OS_EXPLORE_SCENARIO &sc, const OS_EXPLORE_OPTIONS &o) {
    OS_EXPLORE_RESULT res;
    OSExplore(&sc, &o, &res);
    return res;
}

OS_EXPLORE_RESULT replay(const OS_EXPLORE_SCENARIO &sc, const char *token) {
    OS_EXPLORE_OPTIONS o = options(OS_EXPLORE_EXHAUSTIVE, 2u, 0u);
    o.replay = token;
    return explore(sc, o);
}

// ---- Faulty scenarios -----------------------------------------------------------

struct FaultCase {
    const char *what;
    Maker make;
    INT8U strategy;
    INT32U bound_or_depth;
    INT32U runs;       // the budget (0: the exhaustive bound alone)
    INT32U interrupts; // in the shrunk schedule
};

const FaultCase kFaults[] = {
    {"lost update, exhaustive", scenarios::lost_update, OS_EXPLORE_EXHAUSTIVE, 2u, 0u, 1u},
    {"lost wake-up, exhaustive", scenarios::lost_wakeup, OS_EXPLORE_EXHAUSTIVE, 2u, 0u, 1u},
    {"lost wake-up, random", scenarios::lost_wakeup, OS_EXPLORE_RANDOM, 2u, 200u, 1u},
    {"priority inversion, exhaustive", scenarios::priority_inversion, OS_EXPLORE_EXHAUSTIVE, 2u, 0u, 2u},
    {"priority inversion, depth 2", scenarios::priority_inversion, OS_EXPLORE_DEPTH, 2u, 0u, 2u},
    {"priority inversion, random", scenarios::priority_inversion, OS_EXPLORE_RANDOM, 2u, 2000u, 2u},
    {"opposite-order mutexes, exhaustive", scenarios::opposite_order, OS_EXPLORE_EXHAUSTIVE, 2u, 0u, 1u},
    {"mailbox overrun, exhaustive", scenarios::mailbox_overrun, OS_EXPLORE_EXHAUSTIVE, 2u, 0u, 2u},
    {"mailbox overrun, depth 2", scenarios::mailbox_overrun, OS_EXPLORE_DEPTH, 2u, 0u, 2u},
};

TEST(ExploreFaults, EachIsFoundReplayedExactlyAndItsFixPasses) {
    for (const FaultCase &c : kFaults) {
        SCOPED_TRACE(c.what);
        const OS_EXPLORE_OPTIONS o = options(c.strategy, c.bound_or_depth, c.runs);
        const auto t0 = std::chrono::steady_clock::now();
        const OS_EXPLORE_SCENARIO faulty = c.make(&scenarios::kFaulty);
        const OS_EXPLORE_RESULT found = explore(faulty, o);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_EQ(found.status, OS_EXPLORE_FAIL) << found.text;
        EXPECT_EQ(found.interrupts, c.interrupts) << found.shrunk;
        std::printf("[ explore ] %-36s %6u runs %8.1f ms, shrunk to %u: %s\n", c.what,
                    static_cast<unsigned>(found.runs), ms, static_cast<unsigned>(found.interrupts),
                    found.shrunk);
        // 10 of 10 replays of the shrunk token: the same points, the same failure.
        const OS_EXPLORE_RESULT first = replay(faulty, found.shrunk);
        ASSERT_EQ(first.status, OS_EXPLORE_FAIL) << first.text;
        EXPECT_EQ(first.interrupts, c.interrupts) << first.where;
        for (int i = 0; i < 10; ++i) {
            const OS_EXPLORE_RESULT again = replay(faulty, found.shrunk);
            EXPECT_EQ(again.status, OS_EXPLORE_FAIL);
            EXPECT_STREQ(again.text, first.text);
            EXPECT_STREQ(again.where, first.where);
        }
        // The unshrunk token replays the same failure too.
        EXPECT_STREQ(replay(faulty, found.token).text, found.text);
        const OS_EXPLORE_SCENARIO fixed = c.make(&scenarios::kFixed);
        const OS_EXPLORE_RESULT passed = explore(fixed, o);
        EXPECT_EQ(passed.status, OS_EXPLORE_PASS) << passed.text << " " << passed.token;
    }
}

// ---- The exhaustive strategy, counted -----------------------------------------

// One task (10) marks three points (steps 1 to 3) and then suspends itself,
// which leaves one more critical section (step 4) before it switches away;
// the statistics task (62) then runs once and delays, leaving one critical
// section. The source records where it arrived, so each run's log is its
// schedule. With at most 2 interrupts from a source allowed twice, the
// schedules are, by hand: none; each of the 5 points alone; each of the 10
// pairs of them: 16.
namespace counted {
OS_STK stk[512];
int step;
std::string log;
std::set<std::string> seen;

void mark(void *) {
    log += (log.empty() ? "" : ",") + (OSPrioCur == 10u ? std::to_string(step) : "stat");
}

void task(void *) {
    for (step = 1; step <= 3; ++step) {
        OSSimPoint();
    }
    step = 4;
    for (;;) {
        OSTaskSuspend(OS_PRIO_SELF);
    }
}

int run(void *) {
    step = 0;
    log.clear();
    OSInit();
    OSTaskCreate(task, nullptr, &stk[511], 10u);
    OSStart();
    seen.insert("{" + log + "}");
    return 0;
}

OS_EXPLORE_SOURCE source[] = {{"mark", 1u, mark, nullptr, 2u}};
const OS_EXPLORE_SCENARIO scenario = {"counted", run, nullptr, 0u, source, 1u};
const std::set<std::string> by_hand = {
    "{}", "{1}", "{2}", "{3}", "{4}", "{stat}", "{1,2}", "{1,3}",
    "{1,4}", "{2,3}", "{2,4}", "{3,4}", "{1,stat}", "{2,stat}", "{3,stat}", "{4,stat}"};

std::set<std::string> explore_in_process(INT32U shard, INT32U shards, OS_EXPLORE_RESULT &res,
                                         const char *report = nullptr) {
    seen.clear();
    OS_EXPLORE_OPTIONS o = options(OS_EXPLORE_EXHAUSTIVE, 2u, 0u);
    o.jobs = 1u; // in this process, so that `seen` sees every run
    o.shard = shard;
    o.shards = shards;
    o.report = report;
    res = explore(scenario, o);
    return seen;
}
} // namespace counted

TEST(ExploreExhaustive, VisitsEveryScheduleItClaims) {
    OS_EXPLORE_RESULT res;
    const std::set<std::string> seen = counted::explore_in_process(0u, 0u, res);
    EXPECT_EQ(res.status, OS_EXPLORE_PASS);
    EXPECT_EQ(res.points, 5u);
    EXPECT_EQ(res.runs, 16u);
    EXPECT_EQ(res.bound_done, 2u);
    EXPECT_EQ(seen, counted::by_hand);
    EXPECT_STREQ(res.text, "no failure with at most 2 interrupts at any of 5 points (16 schedules)");
    // With every processor the same schedules are counted.
    OS_EXPLORE_OPTIONS o = options(OS_EXPLORE_EXHAUSTIVE, 2u, 0u);
    EXPECT_EQ(explore(counted::scenario, o).runs, 16u);
    // A run budget stops inside a bound and says how far it got.
    o.runs = 7u;
    const OS_EXPLORE_RESULT part = explore(counted::scenario, o);
    EXPECT_EQ(part.runs, 7u);
    EXPECT_EQ(part.bound_done, 1u);
    EXPECT_STREQ(part.text, "no failure with at most 1 interrupt at any of 5 points (6 schedules); "
                            "with 2: 1 of 10 schedules before the budget ran out");
}

// ---- Early ticks ----------------------------------------------------------------

// A task notes OSTime at each of its points and delays a tick; the host
// raises three ticks. A tick the explorer delivers early at a point is one
// of those three: the task sees time move at that point, and the host's
// next OSSimTick only returns, so every run ends at OSTime 3.
namespace ticks {
OS_STK stk[512];
std::string seen;
std::set<std::string> ends;

void task(void *) {
    for (;;) {
        seen += std::to_string(OSTime);
        OSSimPoint();
        seen += std::to_string(OSTime);
        OSTimeDly(1u);
    }
}

int run(void *) {
    seen.clear();
    OSInit();
    OSTaskCreate(task, nullptr, &stk[511], 10u);
    OSStart();
    OSSimTicks(3u);
    ends.insert(seen + " at " + std::to_string(OSTime));
    return 0;
}

const OS_EXPLORE_SCENARIO scenario = {"ticks", run, nullptr, 1u, nullptr, 0u};
} // namespace ticks

TEST(ExploreTicks, AnEarlyTickIsTheHostsNextOne) {
    ticks::ends.clear();
    OS_EXPLORE_OPTIONS o = options(OS_EXPLORE_EXHAUSTIVE, 2u, 0u);
    o.jobs = 1u;
    const OS_EXPLORE_RESULT res = explore(ticks::scenario, o);
    EXPECT_EQ(res.status, OS_EXPLORE_PASS) << res.text;
    // Without interrupts the task sees 0,0 1,1 2,2 3,3; a tick at its first
    // marked point moves time there (0,1), its delay then ends with the
    // host's second tick (2,2), and the host's first only returns.
    EXPECT_EQ(ticks::ends.count("00112233 at 3"), 1u);
    EXPECT_EQ(ticks::ends.count("012233 at 3"), 1u);
    for (const std::string &e : ticks::ends) {
        EXPECT_NE(e.find(" at 3"), std::string::npos) << e;
    }
}

// ---- Shards -------------------------------------------------------------------

TEST(ExploreShards, AddUpToTheUnshardedRunAndMergeIntoOneReport) {
    const std::string dir = ::testing::TempDir();
    std::vector<std::string> files;
    std::set<std::string> all;
    unsigned runs = 0;
    for (INT32U k = 1u; k <= 3u; ++k) {
        files.push_back(dir + "explore_shard_" + std::to_string(k) + ".txt");
        OS_EXPLORE_RESULT res;
        const std::set<std::string> part = counted::explore_in_process(k, 3u, res, files.back().c_str());
        EXPECT_EQ(res.status, OS_EXPLORE_PASS);
        runs += res.runs;
        for (const std::string &s : part) {
            if (s != "{}" || k == 1u) { // every shard makes the plain run; the first counts it
                EXPECT_TRUE(all.insert(s).second) << s << " in two shards";
            }
        }
    }
    EXPECT_EQ(all, counted::by_hand);
    EXPECT_EQ(runs, 16u);
    std::vector<const char *> names;
    for (const std::string &f : files) {
        names.push_back(f.c_str());
    }
    OS_EXPLORE_RESULT merged;
    EXPECT_EQ(OSExploreMerge(names.data(), 3u, 1u, &merged), OS_EXPLORE_PASS);
    EXPECT_EQ(merged.runs, 16u);
    EXPECT_STREQ(merged.text, "no failure with at most 2 interrupts at any of 5 points (16 schedules)");
    // A shard missing or given twice is refused.
    EXPECT_EQ(OSExploreMerge(names.data(), 2u, 1u, &merged), OS_EXPLORE_ERROR);
    const char *twice[] = {names[0], names[1], names[1]};
    EXPECT_EQ(OSExploreMerge(twice, 3u, 1u, &merged), OS_EXPLORE_ERROR);
    EXPECT_NE(std::string(merged.text).find("twice"), std::string::npos) << merged.text;
}

TEST(ExploreShards, OfAFaultyScenarioMergeToTheUnshardedFailure) {
    const OS_EXPLORE_SCENARIO sc = scenarios::priority_inversion(&scenarios::kFaulty);
    for (INT8U strategy : {OS_EXPLORE_EXHAUSTIVE, OS_EXPLORE_RANDOM}) {
        SCOPED_TRACE(strategy);
        const OS_EXPLORE_OPTIONS o = options(strategy, 2u, strategy == OS_EXPLORE_RANDOM ? 3000u : 0u);
        const OS_EXPLORE_RESULT whole = explore(sc, o);
        ASSERT_EQ(whole.status, OS_EXPLORE_FAIL);
        std::vector<std::string> files;
        for (INT32U k = 1u; k <= 4u; ++k) {
            files.push_back(::testing::TempDir() + "explore_pi_" + std::to_string(k) + ".txt");
            OS_EXPLORE_OPTIONS s = o;
            s.shard = k;
            s.shards = 4u;
            s.report = files.back().c_str();
            explore(sc, s);
        }
        std::vector<const char *> names;
        for (const std::string &f : files) {
            names.push_back(f.c_str());
        }
        OS_EXPLORE_RESULT merged;
        EXPECT_EQ(OSExploreMerge(names.data(), 4u, 1u, &merged), OS_EXPLORE_FAIL);
        EXPECT_STREQ(merged.token, whole.token);
        EXPECT_STREQ(merged.shrunk, whole.shrunk);
    }
}

// ---- Reasons besides the checks ---------------------------------------------------

namespace reasons {
OS_STK stk[512];
volatile int mode;
volatile int armed;
OS_EVENT *spare;

// Harmless until the source arrives; then each mode breaks the run its way.
void arm(void *) {
    armed = 1;
    switch (mode) {
    case 0: // leaves a critical section it never entered
        OSEnableInterruptFlag();
        break;
    case 1: // a waiter on a semaphore that has none
        spare->OSEventGrp |= 0x20u;
        spare->OSEventTbl[5] |= 0x01u;
        break;
    case 4:
        std::abort();
    default:
        break;
    }
}

void task(void *) {
    for (;;) {
        OSSimPoint();
        while (armed != 0 && mode == 2) { // spins once armed
            OSSimPoint();
        }
        for (int i = 0; armed != 0 && mode == 3 && i < 1000; ++i) { // chatty once armed
            OSSimPoint();
        }
        while (armed != 0 && mode == 6) { // spins without a point once armed
        }
        OSTimeDly(1u);
    }
}

int run(void *) {
    armed = 0;
    OSInit();
    spare = OSSemCreate(0u);
    OSTaskCreate(task, nullptr, &stk[511], 10u);
    OSStart();
    OSSimTicks(20u);
    return mode == 5 ? 1 : 0; // 5: the checks fail even without interrupts
}

OS_EXPLORE_SOURCE source[] = {{"arm", 1u, arm, nullptr, 1u}};
const OS_EXPLORE_SCENARIO scenario = {"reasons", run, nullptr, 0u, source, 1u};
} // namespace reasons

TEST(ExploreFailures, HaveTheirOwnReasons) {
    struct Case {
        int mode;
        const char *reason;
    };
    const Case cases[] = {
        {0, "port fault: critical section left while interrupts were enabled"},
        {1, "kernel inconsistent: "},
        {2, "a task never blocks: the task at priority 10 ran 2,500 points without the host running"},
        {3, "the run went past 5,000 points"},
        {4, "the run ended the process with signal 6"},
        {5, "the scenario's checks failed (it returned 1)"},
        {6, "the run did not end within 300 ms and was killed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        reasons::mode = c.mode;
        OS_EXPLORE_OPTIONS o = options(OS_EXPLORE_EXHAUSTIVE, 1u, 0u);
        o.max_points = 5000u;
        o.run_millis = 300u;
        const OS_EXPLORE_RESULT res = explore(reasons::scenario, o);
        ASSERT_EQ(res.status, OS_EXPLORE_FAIL) << res.text;
        EXPECT_EQ(std::string(res.text).rfind(c.reason, 0), 0u) << res.text;
        EXPECT_EQ(res.interrupts, c.mode == 5 ? 0u : 1u) << res.shrunk;
    }
}

// ---- Bad input --------------------------------------------------------------------

TEST(ExploreRefuses, BadInputWithOneClearLineAndRunsNothing) {
    const OS_EXPLORE_SCENARIO pi = scenarios::priority_inversion(&scenarios::kFaulty);
    const OS_EXPLORE_SCENARIO update = scenarios::lost_update(&scenarios::kFaulty);
    const OS_EXPLORE_SCENARIO update_fixed = scenarios::lost_update(&scenarios::kFixed);
    const OS_EXPLORE_RESULT found = explore(update, options(OS_EXPLORE_EXHAUSTIVE, 2u, 0u));
    ASSERT_EQ(found.status, OS_EXPLORE_FAIL);
    std::string cut = found.token;
    cut.pop_back();
    std::string changed = found.token;
    changed[changed.find(":2t:") + 1] = '3'; // another point, the check digits unchanged

    struct TokenCase {
        const OS_EXPLORE_SCENARIO *sc;
        std::string token;
        const char *text;
    };
    const TokenCase tokens[] = {
        {&pi, found.token, "the replay token is for scenario 'lost_update', not for 'priority_inversion'"},
        {&update_fixed, found.token, "the replay token comes from a build whose points differ"},
        {&update, cut, "is damaged"},
        {&update, changed, "is damaged (its check digits do not match the rest)"},
        {&update, "ox1:lost_update", "is damaged (not of the form"},
    };
    for (const TokenCase &c : tokens) {
        SCOPED_TRACE(c.token);
        const OS_EXPLORE_RESULT r = replay(*c.sc, c.token.c_str());
        EXPECT_EQ(r.status, OS_EXPLORE_ERROR);
        EXPECT_NE(std::string(r.text).find(c.text), std::string::npos) << r.text;
        EXPECT_EQ(r.runs, 0u);
    }

    OS_EXPLORE_SOURCE bad_line[] = {{"uart", 9u, [](void *) {}, nullptr, 1u}};
    OS_EXPLORE_SOURCE no_max[] = {{"uart", 2u, [](void *) {}, nullptr, 0u}};
    const OS_EXPLORE_SCENARIO line9 = {"bad_line", pi.run, pi.arg, 0u, bad_line, 1u};
    const OS_EXPLORE_SCENARIO max0 = {"no_max", pi.run, pi.arg, 0u, no_max, 1u};
    struct OptionCase {
        const OS_EXPLORE_SCENARIO *sc;
        OS_EXPLORE_OPTIONS opt;
        const char *text;
    };
    OptionCase opts[] = {
        {&pi, options(OS_EXPLORE_RANDOM, 2u, 0u), "needs a budget"},
        {&pi, options(OS_EXPLORE_EXHAUSTIVE, 2u, 0u), "shard 4/3 is outside 1..3"},
        {&pi, options(OS_EXPLORE_EXHAUSTIVE, 2u, 0u), "shard 0/3 is outside 1..3"},
        {&line9, options(OS_EXPLORE_EXHAUSTIVE, 2u, 0u), "source 1 ('uart') is on line 9, outside 1..7"},
        {&max0, options(OS_EXPLORE_EXHAUSTIVE, 2u, 0u), "may arrive 0 times"},
        {&pi, options(9u, 2u, 0u), "unknown strategy 9"},
    };
    opts[1].opt.shard = 4u;
    opts[1].opt.shards = 3u;
    opts[2].opt.shard = 0u;
    opts[2].opt.shards = 3u;
    for (const OptionCase &c : opts) {
        SCOPED_TRACE(c.text);
        const OS_EXPLORE_RESULT r = explore(*c.sc, c.opt);
        EXPECT_EQ(r.status, OS_EXPLORE_ERROR);
        EXPECT_NE(std::string(r.text).find(c.text), std::string::npos) << r.text;
        EXPECT_EQ(r.runs, 0u);
    }
}

// The command line's refusals (OSExploreMain): a zero budget, a shard outside
// 1..N, a malformed shard. Exit status 2, one line.
TEST(ExploreRefuses, BadArgumentsOfTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        const char *text;
    };
    const Case cases[] = {
        {{"--runs", "0"}, "a budget of 0 (--runs 0) explores nothing"},
        {{"--seconds", "0"}, "a budget of 0 (--seconds 0) explores nothing"},
        {{"--shard", "0/4"}, "shard 0/4 is outside 1..4"},
        {{"--shard", "5/4"}, "shard 5/4 is outside 1..4"},
        {{"--shard", "2"}, "--shard takes K/N, not '2'"},
        {{"--strategy", "bfs"}, "--strategy takes exhaustive, random or depth, not 'bfs'"},
    };
    for (const Case &c : cases) {
        std::string cmd = std::string(ORVALK_EXPLORE_CLI) + " lost_wakeup faulty";
        for (const std::string &a : c.args) {
            cmd += " " + a;
        }
        SCOPED_TRACE(cmd);
        std::FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) {
            out += buf;
        }
        const int status = pclose(p);
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_EQ(out.rfind(std::string("explore lost_wakeup: refused: ") + c.text, 0), 0u) << out;
        EXPECT_EQ(out.find('\n'), out.size() - 1u) << "one line";
    }
}

// ---- Tokens across targets ----------------------------------------------------

// Made by explorations on x86_64 and committed here: on i386 the same
// sources reach the same points, so the same tokens come out and replay.
TEST(ExploreTokens, AreTheSameOnBothTargets) {
    struct Case {
        Maker make;
        const char *token;
        const char *reason;
    };
    const Case cases[] = {
        {scenarios::priority_inversion, "ox1:priority_inversion:e4938124:3s1,4s2:b2b6",
         "the medium task ran while the high task waited for the low task's lock"},
        {scenarios::lost_update, "ox1:lost_update:1315b849:2t:cc99",
         "an update of the counter was lost"},
        {scenarios::mailbox_overrun, "ox1:mailbox_overrun:6aaa99ec:1s1,2s1:b21c",
         "a received message was lost (the mailbox was full)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token);
        const OS_EXPLORE_SCENARIO sc = c.make(&scenarios::kFaulty);
        const OS_EXPLORE_RESULT r = replay(sc, c.token);
        EXPECT_EQ(r.status, OS_EXPLORE_FAIL) << r.text;
        EXPECT_STREQ(r.text, c.reason);
        EXPECT_STREQ(explore(sc, options(OS_EXPLORE_EXHAUSTIVE, 2u, 0u)).shrunk, c.token);
    }
}

} // namespace
