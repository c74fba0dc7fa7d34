// os_explore_report.cpp - the pass line, the result file of a shard and the
// merge of several (see os_explore_report.h).
//
// The result file is text, one "key value" per line, so that a job engine
// can collect it like any other log:
//   orvalk-explore 1
//   scenario NAME / fingerprint HEX / points K / sources S / strategy N /
//   bound B / depth D / seed S / planned R / shards N   (the exploration)
//   shard K / runs N / bound_done B / exhausted 0|1 / partial DONE TOTAL /
//   millis T / failed 0|1 / key N... / reason TEXT / token T / shrunk T /
//   interrupts M                                          (what it found)
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "os_explore_report.h"

namespace os_explore {

namespace {

std::string percent(double p) {
    char buf[32];
    if (p > 0.0 && p < 0.001) {
        std::snprintf(buf, sizeof buf, "%.2g%%", 100.0 * p);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * p);
    }
    return buf;
}

std::string chance(double p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", p);
    return buf;
}

bool same_exploration(const Summary &a, const Summary &b) {
    return a.scenario == b.scenario && a.fingerprint == b.fingerprint && a.points == b.points &&
           a.sources == b.sources && a.strategy == b.strategy && a.bound == b.bound &&
           a.depth == b.depth && a.seed == b.seed && a.planned == b.planned && a.shards == b.shards;
}

} // namespace

double depth_hit_chance(std::uint32_t points, std::uint32_t depth, std::uint32_t sources) {
    if (points == 0u || sources == 0u) {
        return 1.0;
    }
    const std::uint32_t d = std::min(depth, points);
    // 1 / (C(k, d) * S^d), in logarithms: C(k, d) overflows for long runs.
    double log_c = std::lgamma(points + 1.0) - std::lgamma(d + 1.0) - std::lgamma(points - d + 1.0);
    return std::exp(-(log_c + d * std::log(static_cast<double>(sources))));
}

std::string pass_text(const Summary &s) {
    std::string t;
    if (s.shards != 0u && s.shard != 0u) {
        t = "shard " + std::to_string(s.shard) + "/" + std::to_string(s.shards) + ": ";
    }
    const std::string k = thousands(s.points);
    if (s.strategy == 1u) {
        if (s.exhausted) {
            return t + "no failure in any schedule: all " + thousands(s.runs) +
                   " there are (interrupts at " + k + " points)";
        }
        t += "no failure with at most " + std::to_string(s.bound_done) + " interrupt" +
             (s.bound_done == 1u ? "" : "s") + " at any of " + k + " points (" +
             thousands(s.runs - s.partial_done) + " schedules)";
        if (s.partial_total != 0u) {
            t += "; with " + std::to_string(s.bound_done + 1u) + ": " + thousands(s.partial_done) +
                 " of " + thousands(s.partial_total) + " schedules before the budget ran out";
        }
        return t;
    }
    if (s.strategy == 2u) {
        t += "no failure in " + thousands(s.runs) + " random runs (seed " + std::to_string(s.seed) +
             ", 1 to " + std::to_string(s.bound) + " interrupts at " + k + " points)";
        return t;
    }
    const double p = depth_hit_chance(s.points, s.depth, s.sources);
    const double found =
        1.0 - std::exp(static_cast<double>(s.runs) * std::log1p(-std::min(p, 0.999999999)));
    t += "no failure in " + thousands(s.runs) + " runs of depth " + std::to_string(s.depth) +
         " (seed " + std::to_string(s.seed) + ", " + k + " points, " + std::to_string(s.sources) +
         " sources): one run hits a given fault of depth " + std::to_string(s.depth) +
         " with probability at least " + chance(p) + ", these runs with at least " +
         percent(p >= 1.0 ? 1.0 : found);
    if (s.planned != 0u && s.runs + 1u < s.planned / (s.shards == 0u ? 1u : s.shards)) {
        t += " (the time ran out before the " + thousands(s.planned) + " planned runs)";
    }
    return t;
}

std::string write_summary(const char *path, const Summary &s) {
    std::FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        return std::string("cannot write the result file ") + path + ": " + std::strerror(errno);
    }
    std::fprintf(f, "orvalk-explore 1\nscenario %s\nfingerprint %08x\npoints %u\nsources %u\n",
                 s.scenario.c_str(), static_cast<unsigned>(s.fingerprint), s.points, s.sources);
    std::fprintf(f, "strategy %u\nbound %u\ndepth %u\nseed %u\nplanned %llu\nshards %u\n",
                 s.strategy, s.bound, s.depth, s.seed, static_cast<unsigned long long>(s.planned),
                 s.shards);
    std::fprintf(f, "shard %u\nruns %llu\nbound_done %u\nexhausted %d\npartial %llu %llu\n",
                 s.shard, static_cast<unsigned long long>(s.runs), s.bound_done,
                 s.exhausted ? 1 : 0, static_cast<unsigned long long>(s.partial_done),
                 static_cast<unsigned long long>(s.partial_total));
    std::fprintf(f, "millis %llu\nfailed %d\nkey", static_cast<unsigned long long>(s.millis),
                 s.failed ? 1 : 0);
    for (std::uint64_t k : s.key) {
        std::fprintf(f, " %llu", static_cast<unsigned long long>(k));
    }
    std::fprintf(f, "\nreason %s\ntoken %s\nshrunk %s\ninterrupts %u\n", s.reason.c_str(),
                 s.token.c_str(), s.shrunk.c_str(), s.interrupts);
    return std::fclose(f) == 0 ? "" : std::string("cannot write the result file ") + path;
}

namespace {

// The result file's fields that are a plain value of a member, by kind.
template <typename T> struct Field {
    const char *key;
    T Summary::*member;
};
const Field<std::uint32_t> kU32Fields[] = {
    {"points", &Summary::points},         {"sources", &Summary::sources},
    {"strategy", &Summary::strategy},     {"bound", &Summary::bound},
    {"depth", &Summary::depth},           {"seed", &Summary::seed},
    {"shards", &Summary::shards},         {"shard", &Summary::shard},
    {"bound_done", &Summary::bound_done}, {"interrupts", &Summary::interrupts}};
const Field<std::uint64_t> kU64Fields[] = {
    {"planned", &Summary::planned}, {"runs", &Summary::runs}, {"millis", &Summary::millis}};
const Field<std::string> kTextFields[] = {{"scenario", &Summary::scenario},
                                          {"reason", &Summary::reason},
                                          {"token", &Summary::token},
                                          {"shrunk", &Summary::shrunk}};
const Field<bool> kFlagFields[] = {{"exhausted", &Summary::exhausted},
                                   {"failed", &Summary::failed}};
// Those, the magic line, the fingerprint, the partial bound and the key.
constexpr std::size_t kFields = std::size(kU32Fields) + std::size(kU64Fields) +
                                std::size(kTextFields) + std::size(kFlagFields) + 4u;

template <typename T, std::size_t N>
bool set_field(const Field<T> (&fields)[N], const std::string &key, Summary &s, const T &v) {
    for (const Field<T> &f : fields) {
        if (key == f.key) {
            s.*(f.member) = v;
            return true;
        }
    }
    return false;
}

void read_key(const std::string &val, std::vector<std::uint64_t> &key) {
    const char *p = val.c_str();
    char *end = nullptr;
    for (unsigned long long k = std::strtoull(p, &end, 10); end != p;
         k = std::strtoull(p, &end, 10)) {
        key.push_back(k);
        p = end;
    }
}

// One "key value" line into s; false for a key a result file does not have.
bool read_field(const std::string &key, const std::string &val, Summary &s, bool &magic) {
    const unsigned long long n = std::strtoull(val.c_str(), nullptr, 0);
    if (set_field(kU32Fields, key, s, static_cast<std::uint32_t>(n)) ||
        set_field(kU64Fields, key, s, static_cast<std::uint64_t>(n)) ||
        set_field(kTextFields, key, s, val) || set_field(kFlagFields, key, s, n != 0u)) {
        return true;
    }
    if (key == "orvalk-explore") {
        magic = val == "1";
    } else if (key == "fingerprint") {
        s.fingerprint = static_cast<std::uint32_t>(std::strtoul(val.c_str(), nullptr, 16));
    } else if (key == "partial") {
        unsigned long long a = 0, b = 0;
        std::sscanf(val.c_str(), "%llu %llu", &a, &b);
        s.partial_done = a;
        s.partial_total = b;
    } else if (key == "key") {
        read_key(val, s.key);
    } else {
        return false;
    }
    return true;
}

// Adds one shard's findings to the merge: the failure first in the order of
// the schedules (its key) is the one reported.
void add_shard(Summary &out, const Summary &p) {
    out.runs += p.runs;
    out.millis = std::max(out.millis, p.millis);
    out.bound_done = std::min(out.bound_done, p.bound_done);
    out.exhausted = out.exhausted && p.exhausted;
    out.partial_done += p.partial_done;
    out.partial_total += p.partial_total;
    if (p.failed && (!out.failed || p.key < out.key)) {
        out.failed = true;
        out.key = p.key;
        out.reason = p.reason;
        out.token = p.token;
        out.shrunk = p.shrunk;
        out.interrupts = p.interrupts;
    }
}

} // namespace

std::string read_summary(const char *path, Summary &s) {
    std::FILE *f = std::fopen(path, "r");
    if (f == nullptr) {
        return std::string("cannot read the result file ") + path + ": " + std::strerror(errno);
    }
    s = Summary{};
    char line[1024];
    bool magic = false;
    std::size_t fields = 0u;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        char *v = std::strchr(line, ' ');
        const std::string val = v != nullptr ? v + 1 : "";
        if (v != nullptr) {
            *v = '\0';
        }
        if (read_field(line, val, s, magic)) {
            ++fields;
        }
    }
    std::fclose(f);
    if (!magic || fields != kFields) {
        return std::string(path) + " is not a complete result file of the explorer";
    }
    return "";
}

std::string merge_summaries(const std::vector<Summary> &parts, Summary &out) {
    if (parts.empty()) {
        return "no result files to merge";
    }
    const Summary &a = parts[0];
    if (a.shards == 0u || parts.size() != a.shards) {
        return "an exploration in " + std::to_string(a.shards) + " shards needs " +
               std::to_string(a.shards) + " result files, not " + std::to_string(parts.size());
    }
    std::vector<bool> seen(a.shards + 1u, false);
    out = a;
    out.shard = 0u;
    out.runs = 0u;
    out.millis = 0u;
    out.partial_done = out.partial_total = 0u;
    out.failed = false;
    out.exhausted = true;
    for (const Summary &p : parts) {
        if (!same_exploration(a, p)) {
            return "the result files come from different explorations (scenario, build, strategy "
                   "or "
                   "shard count differ)";
        }
        if (p.shard < 1u || p.shard > a.shards || seen[p.shard]) {
            return "shard " + std::to_string(p.shard) + "/" + std::to_string(a.shards) +
                   " is given twice or is outside 1.." + std::to_string(a.shards);
        }
        seen[p.shard] = true;
        add_shard(out, p);
    }
    if (!out.exhausted) {
        out.bound_done = a.bound;
        for (const Summary &p : parts) {
            out.bound_done = std::min(out.bound_done, p.exhausted ? a.bound : p.bound_done);
        }
    }
    return "";
}

} // namespace os_explore
