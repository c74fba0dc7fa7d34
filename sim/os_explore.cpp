// os_explore.cpp - the explorer's strategies, its failure report with
// shrinking, and replay (see os_explore.h).
//
// Invariants this file owns:
//  - the plain run (no interrupts) comes first: it gives the points k and
//    the fingerprint, and a replay token is checked against it;
//  - the exhaustive strategy runs, bound by bound, the children of every
//    passing schedule of the bound before: one more interrupt at each later
//    point of that run, from each source with room left. Its items are in
//    lexicographic order of (point, source), so the first failure is the
//    earliest with the fewest interrupts. Shard K of N takes the schedules
//    whose first interrupt is the (K-1)-th, (K-1+N)-th, ... of the plain
//    run's (point, source) pairs, and everything that extends them;
//  - the random strategies make run r from (seed, r) alone; shard K takes
//    the runs r with r mod N = K - 1.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "os_explore_pool.h"
#include "os_explore_report.h"
#include "os_rec.h"

namespace os_explore {

namespace {

constexpr std::uint32_t kDefaultMaxPoints = 200000u;
constexpr std::uint32_t kDefaultRunMillis = 10000u;

struct Ctx {
    const OS_EXPLORE_SCENARIO *sc = nullptr;
    OS_EXPLORE_OPTIONS opt{};
    std::vector<std::uint8_t> srcs;
    std::uint32_t max_points = kDefaultMaxPoints;
    Limits lim{kDefaultMaxPoints, 0u};
    unsigned jobs = 1u;
    std::uint32_t shard = 0u; // 0-based
    std::uint32_t shards = 1u;
    std::uint64_t deadline_ns = 0u;
    std::uint64_t started_ns = 0u;
    Run plain;
    Summary sum;
    Schedule first; // the first failing schedule
};

bool in_process(const Ctx &c) { return c.jobs == 1u; }

// ---- Output ------------------------------------------------------------------

void say(const Ctx &c, const std::string &line) {
    if (c.opt.quiet == 0u) {
        std::printf("explore %s: %s\n", c.sc->name, line.c_str());
        std::fflush(stdout);
    }
}

std::string seconds_text(std::uint64_t ns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(ns) / 1e9);
    return buf;
}

std::string deliveries_text(const OS_EXPLORE_SCENARIO &sc, const Run &r) {
    if (r.delivered.empty()) {
        return "no interrupts";
    }
    std::string t;
    for (const Delivery &d : r.delivered) {
        t += (t.empty() ? "" : ", ") + source_name(sc, d.src) + " at point " +
             std::to_string(d.point) + " (in the task at priority " + std::to_string(d.prio) + ")";
    }
    return t;
}

// ---- Exhaustive --------------------------------------------------------------

struct Unit {
    Schedule s;
    std::uint32_t points;
};
struct Child {
    std::uint32_t unit;
    std::uint32_t point;
    std::uint8_t src;
};

void child_into(const std::vector<Unit> &units, const Child &ch, Schedule &s) {
    s = units[ch.unit].s;
    s.push_back(Inj{ch.point, ch.src});
}

Schedule child_schedule(const std::vector<Unit> &units, const Child &ch) {
    Schedule s;
    child_into(units, ch, s);
    return s;
}

// The schedules with one more interrupt than the units, in order; when
// sharded, only this shard's.
std::vector<Child> children(const Ctx &c, const std::vector<Unit> &units, bool sharded) {
    std::vector<Child> out;
    std::uint64_t root = 0;
    for (std::uint32_t u = 0; u < units.size(); ++u) {
        const Unit &un = units[u];
        const std::uint32_t from = un.s.empty() ? 1u : un.s.back().point + 1u;
        for (std::uint32_t p = from; p <= un.points; ++p) {
            for (std::uint8_t src : c.srcs) {
                if (sharded && root++ % c.shards != c.shard) {
                    continue;
                }
                if (room_for(*c.sc, un.s, src)) {
                    out.push_back(Child{u, p, src});
                }
            }
        }
    }
    return out;
}

std::vector<std::uint64_t> schedule_key(const Schedule &s) {
    std::vector<std::uint64_t> key{s.size()};
    for (const Inj &i : s) {
        key.push_back(i.point);
        key.push_back(i.src);
    }
    return key;
}

// The runs up to the first failing one: the same whatever the number of
// workers (those past it that a worker had begun are left out).
std::uint64_t made(const PoolResult &res) {
    std::uint64_t n = 0;
    for (const Rec &r : res.recs) {
        ++n;
        if (failed(static_cast<Outcome>(r.outcome))) {
            break;
        }
    }
    return n;
}

struct Search {
    std::uint64_t runs = 0; // not counting the plain run
    std::uint32_t bound_done = 0;
    bool exhausted = false;
    std::uint64_t partial_done = 0, partial_total = 0;
    bool found = false;
    Schedule first;
    Outcome kind = Outcome::Pass;
};

// Every schedule with 1 to `bound` interrupts, bound by bound, within `runs`
// runs (0: no limit) and the deadline; stops at the first failing one.
Search search(const Ctx &c, std::uint32_t bound, std::uint64_t runs, bool sharded) {
    Search out;
    std::vector<Unit> units{Unit{{}, c.plain.points}};
    for (std::uint32_t level = 1u; level <= bound; ++level) {
        const std::vector<Child> kids = children(c, units, sharded && level == 1u);
        if (kids.empty()) {
            out.exhausted = true;
            out.bound_done = bound;
            return out;
        }
        std::uint64_t count = kids.size();
        if (runs != 0u) {
            count = std::min<std::uint64_t>(count, runs > out.runs ? runs - out.runs : 0u);
        }
        Pool p{c.sc,   count, [&](std::uint64_t i, Schedule &s) { child_into(units, kids[i], s); },
               c.jobs, c.lim, c.deadline_ns};
        const PoolResult res = count != 0u ? run_pool(p) : PoolResult{};
        out.runs += made(res);
        for (const Rec &r : res.recs) {
            if (failed(static_cast<Outcome>(r.outcome))) {
                out.found = true;
                out.first = child_schedule(units, kids[r.index]);
                out.kind = static_cast<Outcome>(r.outcome);
                return out;
            }
        }
        if (res.recs.size() < kids.size()) {
            out.partial_done = res.recs.size();
            out.partial_total = kids.size();
            return out;
        }
        out.bound_done = level;
        std::vector<Unit> next;
        next.reserve(res.recs.size());
        for (const Rec &r : res.recs) {
            next.push_back(Unit{child_schedule(units, kids[r.index]), r.points});
        }
        units = std::move(next);
    }
    return out;
}

// ---- Shrinking ---------------------------------------------------------------

constexpr std::uint64_t kShrinkSearchRuns = 20000u;

// Leaves interrupts out, one at a time, while the run still fails the same
// way; then looks for a schedule with fewer interrupts among all of them
// (leaving one out moves the points after it, so a smaller schedule may
// need other points), within a budget of runs.
Schedule shrink(Ctx &c, Schedule s, Outcome kind, std::uint64_t &runs) {
    bool smaller = true;
    while (smaller && !s.empty()) {
        smaller = false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            Schedule t = s;
            t.erase(t.begin() + static_cast<long>(i));
            ++runs;
            if (run_isolated(*c.sc, t, c.lim, in_process(c)).outcome == kind) {
                s = t;
                smaller = true;
                break;
            }
        }
    }
    if (s.size() >= 2u) {
        Ctx below = c;
        below.deadline_ns = 0u;
        const Search f =
            search(below, static_cast<std::uint32_t>(s.size() - 1u), kShrinkSearchRuns, false);
        runs += f.runs;
        if (f.found && f.kind == kind) {
            s = f.first;
        }
    }
    return s;
}

void report_failure(Ctx &c, const Schedule &s, std::vector<std::uint64_t> key) {
    const Run r = run_isolated(*c.sc, s, c.lim, in_process(c));
    Summary &m = c.sum;
    m.failed = true;
    m.key = std::move(key);
    m.token = make_token(c.sc->name, c.plain.fingerprint, s);
    m.reason =
        failed(r.outcome) ? r.reason : "the schedule failed in the worker but passed again here";
    say(c, "FAIL after " + thousands(m.runs) + " runs (" + seconds_text(now_ns() - c.started_ns) +
               "): " + m.reason + "; " + schedule_text(*c.sc, s) + "; token " + m.token);
    std::uint64_t shrink_runs = 0;
    const Schedule small = failed(r.outcome) ? shrink(c, s, r.outcome, shrink_runs) : s;
    m.shrunk = make_token(c.sc->name, c.plain.fingerprint, small);
    m.interrupts = static_cast<std::uint32_t>(small.size());
    say(c, "shrunk to " + std::to_string(small.size()) +
               (small.size() == 1u ? " interrupt" : " interrupts") + " in " +
               thousands(shrink_runs) + (shrink_runs == 1u ? " run: " : " runs: ") +
               schedule_text(*c.sc, small) + "; token " + m.shrunk);
    say(c, "replay: ORVALK_EXPLORE_REPLAY=" + m.shrunk +
               " (or --replay TOKEN; add --record run.json for its timeline)");
}

void exhaustive(Ctx &c) {
    // The plain run counts against a run budget too.
    std::uint64_t budget = 0u;
    if (c.opt.runs != 0u) {
        budget = c.opt.runs > c.sum.runs ? c.opt.runs - c.sum.runs : 0u;
        if (budget == 0u) {
            c.sum.partial_total = 1u; // some bound left unexplored
            return;
        }
    }
    const Search f = search(c, c.opt.bound, budget, true);
    c.sum.runs += f.runs;
    c.sum.bound_done = f.bound_done;
    c.sum.exhausted = f.exhausted;
    c.sum.partial_done = f.partial_done;
    c.sum.partial_total = f.partial_total;
    if (f.found) {
        report_failure(c, f.first, schedule_key(f.first));
    }
}

// ---- Random and depth --------------------------------------------------------

std::uint64_t splitmix(std::uint64_t &x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30u)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27u)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31u);
}

// Run r's schedule: m interrupts (m from 1 to bound, or exactly depth) at
// distinct points among the plain run's, sources drawn with room left.
void random_into(const Ctx &c, std::uint64_t r, Schedule &out) {
    std::uint64_t x = (static_cast<std::uint64_t>(c.opt.seed) << 32u) ^ (r * 0xD1B54A32D192ED03ull);
    const std::uint32_t k = c.plain.points;
    std::uint32_t m = c.opt.strategy == OS_EXPLORE_DEPTH
                          ? c.opt.depth
                          : 1u + static_cast<std::uint32_t>(splitmix(x) % c.opt.bound);
    m = std::min(m, k);
    out.clear();
    while (out.size() < m) {
        const std::uint32_t p = 1u + static_cast<std::uint32_t>(splitmix(x) % k);
        bool taken = false;
        for (const Inj &i : out) {
            taken = taken || i.point == p;
        }
        if (!taken) {
            out.push_back(Inj{p, 0u});
        }
    }
    std::sort(out.begin(), out.end(), [](const Inj &a, const Inj &b) { return a.point < b.point; });
    // Sources in point order, each drawn among all; one without room left
    // drops its interrupt.
    std::size_t kept = 0;
    for (std::size_t n = 0; n < out.size(); ++n) {
        const std::uint8_t src = c.srcs[splitmix(x) % c.srcs.size()];
        std::uint32_t used = 0;
        for (std::size_t q = 0; q < kept; ++q) {
            used += out[q].src == src ? 1u : 0u;
        }
        if (used < source_max(*c.sc, src)) {
            out[kept++] = Inj{out[n].point, src};
        }
    }
    out.resize(kept);
}

Schedule random_schedule(const Ctx &c, std::uint64_t r) {
    Schedule s;
    random_into(c, r, s);
    return s;
}

void randomized(Ctx &c) {
    std::uint64_t planned = c.opt.runs;
    if (planned == 0u && c.opt.strategy == OS_EXPLORE_DEPTH) {
        const double p = depth_hit_chance(c.plain.points, c.opt.depth,
                                          static_cast<std::uint32_t>(c.srcs.size()));
        const double miss = 1.0 - c.opt.confidence / 1000.0;
        planned =
            p >= 1.0 ? 1u : static_cast<std::uint64_t>(std::ceil(std::log(miss) / std::log1p(-p)));
    }
    c.sum.planned = planned;
    // This shard's runs: r = shard, shard + N, ...
    const std::uint64_t total = planned == 0u ? ~0ull / 2u : planned;
    const std::uint64_t count = total > c.shard ? (total - c.shard + c.shards - 1u) / c.shards : 0u;
    const std::uint64_t shard = c.shard, shards = c.shards;
    Pool p{
        c.sc,   count, [&](std::uint64_t i, Schedule &s) { random_into(c, shard + i * shards, s); },
        c.jobs, c.lim, c.deadline_ns};
    const PoolResult res = run_pool(p);
    c.sum.runs += made(res);
    for (const Rec &r : res.recs) {
        if (failed(static_cast<Outcome>(r.outcome))) {
            const std::uint64_t run = shard + r.index * shards;
            report_failure(c, random_schedule(c, run), {run});
            return;
        }
    }
}

// ---- Replay ------------------------------------------------------------------

INT8U replay(Ctx &c, OS_EXPLORE_RESULT &res) {
    std::uint32_t fp = 0;
    Schedule s;
    std::string err = parse_token(c.opt.replay, *c.sc, fp, s);
    if (err.empty() && fp != c.plain.fingerprint) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "the replay token comes from a build whose points differ (its fingerprint "
                      "%08x, this build's %08x): explore again to get a token for this build",
                      static_cast<unsigned>(fp), static_cast<unsigned>(c.plain.fingerprint));
        err = buf;
    }
    if (!err.empty()) {
        say(c, "refused: " + err);
        std::snprintf(res.text, sizeof res.text, "%s", err.c_str());
        return OS_EXPLORE_ERROR;
    }
    if (c.opt.record != nullptr) {
        setenv("ORVALK_RECORD", c.opt.record, 1);
    }
    Limits lim = c.lim;
    lim.deliveries = true;
    const Run r = run_once(*c.sc, s, lim);
    if (c.opt.record != nullptr) {
        OSRecFlush();
        unsetenv("ORVALK_RECORD");
    }
    res.runs = 1u;
    res.interrupts = static_cast<std::uint32_t>(r.delivered.size());
    std::snprintf(res.token, sizeof res.token, "%s", c.opt.replay);
    const std::string where = deliveries_text(*c.sc, r);
    std::snprintf(res.where, sizeof res.where, "%s", where.c_str());
    if (r.delivered.size() != s.size()) {
        say(c, "replay: only " + std::to_string(r.delivered.size()) + " of the token's " +
                   std::to_string(s.size()) + " interrupts arrived (" + where + ")");
    }
    const std::string timeline =
        c.opt.record != nullptr ? std::string("; timeline ") + c.opt.record : std::string();
    if (failed(r.outcome)) {
        std::snprintf(res.text, sizeof res.text, "%s", r.reason.c_str());
        say(c, "replay FAIL: " + r.reason + "; " + where + timeline);
        return OS_EXPLORE_FAIL;
    }
    say(c, "replay pass: " + where + timeline);
    return OS_EXPLORE_PASS;
}

// ---- The exploration ---------------------------------------------------------

void fill(const Ctx &c, INT8U status, OS_EXPLORE_RESULT &res) {
    res.status = status;
    res.runs = static_cast<INT32U>(std::min<std::uint64_t>(c.sum.runs, 0xFFFFFFFFu));
    res.points = c.plain.points;
    res.bound_done = c.sum.bound_done;
    res.interrupts = c.sum.interrupts;
    res.millis = static_cast<INT32U>(c.sum.millis);
    std::snprintf(res.token, sizeof res.token, "%s", c.sum.token.c_str());
    std::snprintf(res.shrunk, sizeof res.shrunk, "%s", c.sum.shrunk.c_str());
    std::snprintf(res.text, sizeof res.text, "%s",
                  c.sum.failed ? c.sum.reason.c_str() : pass_text(c.sum).c_str());
}

INT8U explore(Ctx &c, OS_EXPLORE_RESULT &res) {
    Summary &m = c.sum;
    m.scenario = c.sc->name;
    m.fingerprint = c.plain.fingerprint;
    m.points = c.plain.points;
    m.sources = static_cast<std::uint32_t>(c.srcs.size());
    m.strategy = c.opt.strategy;
    m.bound = c.opt.strategy == OS_EXPLORE_DEPTH ? 0u : c.opt.bound;
    m.depth = c.opt.strategy == OS_EXPLORE_DEPTH ? c.opt.depth : 0u;
    m.seed = c.opt.strategy == OS_EXPLORE_EXHAUSTIVE ? 0u : c.opt.seed;
    m.shards = c.opt.shards;
    m.shard = c.opt.shard;
    m.runs = c.shard == 0u ? 1u : 0u; // the plain run belongs to the first shard
    if (failed(c.plain.outcome)) {
        // Every shard says so: none of their parts can be explored either.
        report_failure(c, {},
                       c.opt.strategy == OS_EXPLORE_EXHAUSTIVE ? schedule_key({})
                                                               : std::vector<std::uint64_t>{0u});
    } else if (c.srcs.empty() || c.plain.points == 0u) {
        m.exhausted = true;
        m.bound_done = c.opt.bound;
    } else if (c.opt.strategy == OS_EXPLORE_EXHAUSTIVE) {
        exhaustive(c);
    } else {
        randomized(c);
    }
    m.millis = (now_ns() - c.started_ns) / 1000000u;
    if (!m.failed) {
        say(c, "pass: " + pass_text(m));
    }
    if (c.opt.report != nullptr) {
        const std::string err = write_summary(c.opt.report, m);
        if (!err.empty()) {
            say(c, err);
        }
    }
    const INT8U status = m.failed ? OS_EXPLORE_FAIL : OS_EXPLORE_PASS;
    fill(c, status, res);
    return status;
}

} // namespace

} // namespace os_explore

using namespace os_explore;

void OSExploreDefaults(OS_EXPLORE_OPTIONS *opt) {
    if (opt == nullptr) {
        return;
    }
    *opt = OS_EXPLORE_OPTIONS{};
    opt->strategy = OS_EXPLORE_EXHAUSTIVE;
    opt->bound = 2u;
    opt->depth = 2u;
    opt->confidence = 990u;
    opt->seed = 1u;
    opt->millis = 10000u;
    opt->replay = std::getenv("ORVALK_EXPLORE_REPLAY");
    // A timeline is written for a replay only: without a token the variable
    // is left for the replay it was set for.
    opt->record = opt->replay != nullptr ? std::getenv("ORVALK_EXPLORE_RECORD") : nullptr;
    if (const char *j = std::getenv("ORVALK_EXPLORE_JOBS"); j != nullptr) {
        opt->jobs = static_cast<INT32U>(std::strtoul(j, nullptr, 10));
    }
    if (const char *s = std::getenv("ORVALK_EXPLORE_SHARD"); s != nullptr) {
        unsigned k = 0, n = 0;
        char extra = 0;
        if (std::sscanf(s, "%u/%u%c", &k, &n, &extra) != 2) {
            k = 0u; // not K/N: refused by OSExplore as outside 1..N
            n = 1u;
        }
        opt->shard = k;
        opt->shards = n;
    }
}

INT8U OSExplore(const OS_EXPLORE_SCENARIO *scenario, const OS_EXPLORE_OPTIONS *opt,
                OS_EXPLORE_RESULT *out) {
    OS_EXPLORE_OPTIONS defaults;
    OSExploreDefaults(&defaults);
    Ctx c;
    c.opt = opt != nullptr ? *opt : defaults;
    // The token may sit in the result that is about to be cleared.
    const std::string token = c.opt.replay != nullptr ? c.opt.replay : "";
    c.opt.replay = c.opt.replay != nullptr ? token.c_str() : nullptr;
    OS_EXPLORE_RESULT local;
    OS_EXPLORE_RESULT &res = out != nullptr ? *out : local;
    res = OS_EXPLORE_RESULT{};
    std::string err = check_scenario(scenario);
    if (err.empty()) {
        err = check_options(c.opt);
    }
    if (!err.empty()) {
        std::printf("explore %s: refused: %s\n",
                    scenario != nullptr && scenario->name != nullptr ? scenario->name : "?",
                    err.c_str());
        std::fflush(stdout);
        std::snprintf(res.text, sizeof res.text, "%s", err.c_str());
        res.status = OS_EXPLORE_ERROR;
        return OS_EXPLORE_ERROR;
    }
    c.sc = scenario;
    c.srcs = source_ids(*scenario);
    c.max_points = c.opt.max_points != 0u ? c.opt.max_points : kDefaultMaxPoints;
    c.jobs = c.opt.jobs != 0u ? c.opt.jobs : processors();
    c.shards = c.opt.shards != 0u ? c.opt.shards : 1u;
    c.shard = c.opt.shard != 0u ? c.opt.shard - 1u : 0u;
    c.started_ns = now_ns();
    c.deadline_ns = c.opt.millis != 0u ? c.started_ns + c.opt.millis * 1000000ull : 0u;
    c.lim = Limits{c.max_points, 0u};
    c.lim.run_millis = c.opt.run_millis != 0u ? c.opt.run_millis : kDefaultRunMillis;
    c.plain = run_isolated(*scenario, {}, c.lim, in_process(c) || c.opt.replay != nullptr);
    c.lim.ticks = c.plain.ticks;
    const INT8U status = c.opt.replay != nullptr ? replay(c, res) : explore(c, res);
    res.status = status;
    return status;
}
