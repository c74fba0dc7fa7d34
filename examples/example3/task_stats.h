/*
 * task_stats.h - the demonstration's per-task statistics record and the
 * arithmetic of its switch and statistics hooks.
 *
 * Kept apart from the hooks themselves so that the arithmetic (16- and 32-bit
 * wraps, shares without overflow, the reset rule and the order of display and
 * reset) can be checked without a running kernel.
 */
#ifndef ORVALK_EXAMPLE3_TASK_STATS_H
#define ORVALK_EXAMPLE3_TASK_STATS_H

#include <cstdio>

#include "orvalk.h"

constexpr unsigned APP_N_TASKS = 7u;
constexpr unsigned APP_TASK_STK_SIZE = 512u;
constexpr unsigned APP_MSG_QUEUE_SIZE = 20u;

// One record per application task, reached through the task's OSTCBExtPtr.
struct TASK_USER_DATA {
    char TaskName[30];
    INT16U TaskCtr;         // switches out of the task; wraps at 65535
    INT16U TaskExecTime;    // last run in microseconds, low 16 bits only
    INT32U TaskTotExecTime; // microseconds since the last reset; wraps at 2^32
};

namespace task_stats {

// Totals are cleared once their sum passes this many microseconds (about
// 16 minutes of run time), well before any of them can wrap.
constexpr INT32U kResetAboveUs = 1000000000u;

// The switch hook's charge for one finished run of `time` microseconds.
inline void charge(TASK_USER_DATA &rec, INT32U time) noexcept {
    rec.TaskCtr = static_cast<INT16U>(rec.TaskCtr + 1u);
    rec.TaskExecTime = static_cast<INT16U>(time);
    rec.TaskTotExecTime += time;
}

// Percentage of `sum` that `total` is, truncated. The product needs more than
// 32 bits once a total passes 42,949,672 us, which happens long before the
// reset, so it is formed in 64 bits.
inline INT8U share(INT32U total, INT64U sum) noexcept {
    return static_cast<INT8U>(static_cast<INT64U>(total) * 100u / sum);
}

// One row of the task table: the name in columns 0-17, the switch count in
// 19-23, the last run in 30-34 and the total in 45-54. A name longer than
// 18 characters widens its field (at most the record's 29) and shifts the rest.
inline void formatRow(char (&s)[80], const TASK_USER_DATA &rec) noexcept {
    std::snprintf(s, sizeof s, "%-18.29s %05u      %5u          %10lu", rec.TaskName,
                  static_cast<unsigned>(rec.TaskCtr), static_cast<unsigned>(rec.TaskExecTime),
                  static_cast<unsigned long>(rec.TaskTotExecTime));
}

inline void formatShare(char (&s)[80], INT8U pct) noexcept {
    std::snprintf(s, sizeof s, "%3d %%", static_cast<int>(pct));
}

// One cycle of the statistics hook over `n` records: every row is shown,
// then, if anything has run, every share, and only then, if the sum has passed
// the limit, the totals are cleared - so the cycle that crosses the limit
// still shows shares of the old totals.
//
// The sum is kept in 64 bits: seven 32-bit totals cannot overflow it, so a
// share never comes out above 100 even if a stalled statistics task let the
// totals grow past 2^32 together.
template <typename ShowRow, typename ShowShare>
void statCycle(TASK_USER_DATA *recs, unsigned n, ShowRow showRow, ShowShare showShare) {
    INT64U sum = 0u;
    for (unsigned id = 0; id < n; ++id) {
        sum += recs[id].TaskTotExecTime;
        showRow(static_cast<INT8U>(id));
    }
    if (sum != 0u) {
        for (unsigned id = 0; id < n; ++id) {
            showShare(static_cast<INT8U>(id), share(recs[id].TaskTotExecTime, sum));
        }
    }
    if (sum > kResetAboveUs) {
        for (unsigned id = 0; id < n; ++id) {
            recs[id].TaskTotExecTime = 0u;
        }
    }
}

} // namespace task_stats

#endif // ORVALK_EXAMPLE3_TASK_STATS_H
