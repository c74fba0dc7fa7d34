/*
 * bench_util.h - what every benchmark program shares: the clock, summary
 * statistics, processor pinning and the result table.
 *
 * A benchmark never passes or fails. Each program measures its figures and a
 * reference on the same processor in the same run, and prints one row per
 * figure: the figure, the reference, their ratio and, where the project has a
 * target for the figure, whether this run held it. Nothing printed is a
 * constant of the program except the targets themselves.
 *
 * Output: a table on standard output; with the argument --rows the same rows
 * as tab-separated records, which bench_table gathers into one table per
 * target (bench/run.sh does that).
 */
#ifndef ORVALK_BENCH_UTIL_H
#define ORVALK_BENCH_UTIL_H

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// ---------------------------------------------------------------------------
// Clock

inline std::uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

inline void sleep_ns(std::uint64_t ns) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Keeps the compiler from dropping a computation whose result is unused.
template <typename T> inline void keep(T const &v) { asm volatile("" : : "g"(v) : "memory"); }

// ---------------------------------------------------------------------------
// Processors

// Pins the calling thread to one processor; false if that is refused.
inline bool pin_to_cpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// A processor other than 0 that this process may use, or 0 if there is none.
inline int other_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 0;
    }
    for (int c = 1; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) {
            return c;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Statistics

struct Summary {
    std::size_t n = 0;
    double mean = 0.0;
    double sd = 0.0;
    double min = 0.0;
    double median = 0.0;
    double p99 = 0.0;
    double max = 0.0;
};

// Nearest-rank percentile of sorted data, q in [0, 1].
inline double percentile_sorted(const std::vector<double> &v, double q) {
    if (v.empty()) {
        return 0.0;
    }
    double rank = std::ceil(q * static_cast<double>(v.size()));
    std::size_t i = rank < 1.0 ? 0u : static_cast<std::size_t>(rank) - 1u;
    return v[std::min(i, v.size() - 1u)];
}

inline Summary summarize(std::vector<double> v) {
    Summary s;
    s.n = v.size();
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    double sum = 0.0;
    for (double x : v) {
        sum += x;
    }
    s.mean = sum / static_cast<double>(v.size());
    double sq = 0.0;
    for (double x : v) {
        sq += (x - s.mean) * (x - s.mean);
    }
    s.sd = v.size() > 1u ? std::sqrt(sq / static_cast<double>(v.size() - 1u)) : 0.0;
    s.min = v.front();
    s.max = v.back();
    s.median = percentile_sorted(v, 0.5);
    s.p99 = percentile_sorted(v, 0.99);
    return s;
}

// ---------------------------------------------------------------------------
// Result table

inline std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, f, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0u, '\0');
    if (n > 0) {
        std::vsnprintf(out.data(), out.size() + 1u, f, again);
    }
    va_end(again);
    return out;
}

struct Row {
    std::string section;   // the benchmark, e.g. "task switch (Linux port)"
    std::string figure;    // what was measured
    std::string measured;  // value with unit
    std::string reference; // what the reference is
    std::string ref_value; // its value with unit
    std::string ratio;     // measured / reference, or "-"
    std::string target;    // the project's target, or "-"
    std::string verdict;   // "held", "NOT held" or "-"
};

inline const char *verdict(bool held) { return held ? "held" : "NOT held"; }

inline std::string ratio_text(double measured, double reference) {
    if (!(reference > 0.0) || !std::isfinite(measured / reference)) {
        return "-";
    }
    return fmt("%.2fx", measured / reference);
}

// Collects rows and prints them as a table or as records.
class Report {
  public:
    explicit Report(std::string title) : title_(std::move(title)) {}

    void add(Row r) { rows_.push_back(std::move(r)); }
    void note(std::string text) { notes_.push_back(std::move(text)); }

    // Prints as records when argv holds --rows, as a table otherwise.
    void print(int argc, char **argv) const {
        bool records = false;
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--rows") == 0) {
                records = true;
            }
        }
        if (records) {
            print_records(stdout);
        } else {
            print_table(stdout, title_, rows_, notes_);
        }
        std::fflush(stdout);
    }

    void print_records(std::FILE *out) const {
        for (const Row &r : rows_) {
            std::fprintf(out, "ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", r.section.c_str(),
                         r.figure.c_str(), r.measured.c_str(), r.reference.c_str(),
                         r.ref_value.c_str(), r.ratio.c_str(), r.target.c_str(), r.verdict.c_str());
        }
        for (const std::string &n : notes_) {
            std::fprintf(out, "NOTE\t%s\n", n.c_str());
        }
    }

    // The one table layout, also used by bench_table for the gathered rows.
    static void print_table(std::FILE *out, const std::string &title, const std::vector<Row> &rows,
                            const std::vector<std::string> &notes) {
        const char *head[7] = {"figure", "measured", "reference", "ref. value",
                               "ratio",  "target",   "verdict"};
        std::size_t w[7];
        for (int i = 0; i < 7; ++i) {
            w[i] = std::strlen(head[i]);
        }
        for (const Row &r : rows) {
            const std::string *c[7] = {&r.figure, &r.measured, &r.reference, &r.ref_value,
                                       &r.ratio,  &r.target,   &r.verdict};
            for (int i = 0; i < 7; ++i) {
                w[i] = std::max(w[i], c[i]->size());
            }
        }
        std::size_t total = 0;
        for (std::size_t x : w) {
            total += x + 2u;
        }
        std::string rule(total, '-');
        std::fprintf(out, "%s\n%s\n", title.c_str(), rule.c_str());
        auto line = [&](const std::string *c[7]) {
            for (int i = 0; i < 7; ++i) {
                bool right = i == 1 || i == 3 || i == 4;
                std::fprintf(out, right ? "%*s  " : "%-*s  ", static_cast<int>(w[i]),
                             c[i]->c_str());
            }
            std::fprintf(out, "\n");
        };
        std::string hs[7];
        const std::string *hp[7];
        for (int i = 0; i < 7; ++i) {
            hs[i] = head[i];
            hp[i] = &hs[i];
        }
        line(hp);
        std::string section;
        for (const Row &r : rows) {
            if (r.section != section) {
                section = r.section;
                std::fprintf(out, "%s\n[%s]\n", rule.c_str(), section.c_str());
            }
            const std::string *c[7] = {&r.figure, &r.measured, &r.reference, &r.ref_value,
                                       &r.ratio,  &r.target,   &r.verdict};
            line(c);
        }
        std::fprintf(out, "%s\n", rule.c_str());
        for (const std::string &n : notes) {
            std::fprintf(out, "note: %s\n", n.c_str());
        }
    }

  private:
    std::string title_;
    std::vector<Row> rows_;
    std::vector<std::string> notes_;
};

} // namespace bench

#endif // ORVALK_BENCH_UTIL_H
