// os_explore_main.cpp - the explorer from a test program's command line
// (OSExploreMain) and the merge of shards' result files (OSExploreMerge).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os_explore_report.h"

using namespace os_explore;

namespace {

// A whole number from 0 to max, or false.
bool number(const char *text, unsigned long long max, INT32U &out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || text[0] == '-' || v > max) {
        return false;
    }
    out = static_cast<INT32U>(v);
    return true;
}

std::string parse_shard(const char *text, OS_EXPLORE_OPTIONS &o) {
    unsigned k = 0, n = 0;
    char extra = 0;
    if (text == nullptr || std::sscanf(text, "%u/%u%c", &k, &n, &extra) != 2) {
        return std::string("--shard takes K/N, not '") + (text != nullptr ? text : "") + "'";
    }
    o.shard = k;
    o.shards = n;
    return "";
}

// The options that take a whole number: the field, its largest value and
// whether 0 is refused (a budget of 0 explores nothing).
struct NumberArg {
    const char *name;
    INT32U OS_EXPLORE_OPTIONS::*field;
    unsigned long long max;
    bool positive;
};
constexpr NumberArg kNumberArgs[] = {
    {"--bound", &OS_EXPLORE_OPTIONS::bound, 16u, false},
    {"--depth", &OS_EXPLORE_OPTIONS::depth, 16u, true},
    {"--seed", &OS_EXPLORE_OPTIONS::seed, 0xFFFFFFFFull, false},
    {"--runs", &OS_EXPLORE_OPTIONS::runs, 0xFFFFFFFFull, true},
    {"--jobs", &OS_EXPLORE_OPTIONS::jobs, 256u, true},
};

// The value v of option a into field; "" or the error.
std::string number_arg(const std::string &a, const char *v, INT32U &field, unsigned long long max,
                       bool positive) {
    if (!number(v, max, field)) {
        return a + " takes a whole number up to " + std::to_string(max) + ", not '" +
               (v != nullptr ? v : "") + "'";
    }
    if (positive && field == 0u) {
        return "a budget of 0 (" + a + " 0) explores nothing: give 1 or more";
    }
    return "";
}

std::string parse_strategy(const char *v, OS_EXPLORE_OPTIONS &o) {
    const std::string s = v != nullptr ? v : "";
    o.strategy = s == "exhaustive" ? OS_EXPLORE_EXHAUSTIVE
                 : s == "random"   ? OS_EXPLORE_RANDOM
                 : s == "depth"    ? OS_EXPLORE_DEPTH
                                   : 0u;
    return o.strategy != 0u ? "" : "--strategy takes exhaustive, random or depth, not '" + s + "'";
}

// Applies argv[i] (and its value) to the options; "" or the error.
std::string parse_arg(int argc, char **argv, int &i, OS_EXPLORE_OPTIONS &o,
                      std::vector<const char *> &merge) {
    const std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    for (const NumberArg &n : kNumberArgs) {
        if (a == n.name) {
            ++i;
            return number_arg(a, v, o.*(n.field), n.max, n.positive);
        }
    }
    if (a == "--seconds") {
        ++i;
        INT32U s = 0;
        std::string err = number_arg(a, v, s, 4000000u, true);
        o.millis = s * 1000u;
        return err;
    }
    if (a == "--strategy" || a == "--shard") {
        ++i;
        return a == "--strategy" ? parse_strategy(v, o) : parse_shard(v, o);
    }
    if (a == "--replay" || a == "--record" || a == "--report") {
        ++i;
        if (v == nullptr) {
            return a + " needs a value";
        }
        (a == "--replay" ? o.replay : a == "--record" ? o.record : o.report) = v;
        return "";
    }
    if (a == "--merge") {
        while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
            merge.push_back(argv[++i]);
        }
        return merge.empty() ? "--merge needs the result files" : "";
    }
    return "unknown argument '" + a + "'";
}

} // namespace

int OSExploreMain(const OS_EXPLORE_SCENARIO *scenario, int argc, char **argv) {
    OS_EXPLORE_OPTIONS opt;
    OSExploreDefaults(&opt);
    std::vector<const char *> merge;
    bool explicit_budget = false;
    for (int i = 1; i < argc; ++i) {
        const bool time = std::strcmp(argv[i], "--seconds") == 0;
        const bool runs = std::strcmp(argv[i], "--runs") == 0;
        if (runs && !explicit_budget) {
            opt.millis = 0u; // a run budget alone replaces the default time
        }
        if (time && !explicit_budget) {
            opt.runs = 0u;
        }
        explicit_budget = explicit_budget || time || runs;
        const std::string err = parse_arg(argc, argv, i, opt, merge);
        if (!err.empty()) {
            std::printf("explore %s: refused: %s\n", scenario != nullptr ? scenario->name : "?",
                        err.c_str());
            return 2;
        }
    }
    if (!merge.empty()) {
        return OSExploreMerge(merge.data(), static_cast<INT32U>(merge.size()), 0u, nullptr);
    }
    return OSExplore(scenario, &opt, nullptr);
}

INT8U OSExploreMerge(const char *const *files, INT32U nfiles, BOOLEAN quiet,
                     OS_EXPLORE_RESULT *out) {
    OS_EXPLORE_RESULT local;
    OS_EXPLORE_RESULT &res = out != nullptr ? *out : local;
    res = OS_EXPLORE_RESULT{};
    std::vector<Summary> parts(nfiles);
    std::string err;
    for (INT32U i = 0; i < nfiles && err.empty(); ++i) {
        err = read_summary(files[i], parts[i]);
    }
    Summary m;
    if (err.empty()) {
        err = merge_summaries(parts, m);
    }
    const char *name = nfiles != 0u && !parts[0].scenario.empty() ? parts[0].scenario.c_str() : "?";
    if (!err.empty()) {
        if (quiet == 0u) {
            std::printf("explore %s: merge refused: %s\n", name, err.c_str());
        }
        std::snprintf(res.text, sizeof res.text, "%s", err.c_str());
        res.status = OS_EXPLORE_ERROR;
        return OS_EXPLORE_ERROR;
    }
    res.status = m.failed ? OS_EXPLORE_FAIL : OS_EXPLORE_PASS;
    res.runs = static_cast<INT32U>(m.runs);
    res.points = m.points;
    res.bound_done = m.bound_done;
    res.interrupts = m.interrupts;
    res.millis = static_cast<INT32U>(m.millis);
    std::snprintf(res.token, sizeof res.token, "%s", m.token.c_str());
    std::snprintf(res.shrunk, sizeof res.shrunk, "%s", m.shrunk.c_str());
    const std::string line = m.failed
                                 ? "FAIL: " + m.reason + "; token " + m.token + "; shrunk to " +
                                       std::to_string(m.interrupts) + ": " + m.shrunk
                                 : "pass: " + pass_text(m);
    std::snprintf(res.text, sizeof res.text, "%s",
                  m.failed ? m.reason.c_str() : pass_text(m).c_str());
    if (quiet == 0u) {
        std::printf("explore %s: %u shards merged: %s\n", name, static_cast<unsigned>(nfiles),
                    line.c_str());
        std::fflush(stdout);
    }
    return res.status;
}
