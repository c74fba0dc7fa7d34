// The demonstration's statistics arithmetic: the switch hook's charge, the
// statistics hook's shares, reset and display order, and the row text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "task_stats.h"

namespace {

using task_stats::charge;
using task_stats::share;
using task_stats::statCycle;

// Fields not set here start at zero, and since the copy stops one byte short of the array, a name
// that is too long is cut but still ends in a null byte.
TASK_USER_DATA record(const char *name, INT32U total) {
    TASK_USER_DATA r{};
    std::strncpy(r.TaskName, name, sizeof r.TaskName - 1);
    r.TaskTotExecTime = total;
    return r;
}

TEST(TaskStats, ChargeWrapsEachCounterAtItsWidth) {
    TASK_USER_DATA r = record("t", 0);
    charge(r, 1234);
    EXPECT_EQ(r.TaskCtr, 1u);
    EXPECT_EQ(r.TaskExecTime, 1234u);
    EXPECT_EQ(r.TaskTotExecTime, 1234u);

    // The 1234 left by the first charge shows that the run time is replaced, not added to: adding
    // would give 5,698 here instead of 4,464. The total must receive the full 70,000, not the
    // truncated run.
    r.TaskCtr = 65535;
    r.TaskTotExecTime = 4294967000u;
    charge(r, 70000); // a run longer than 65,535 us
    EXPECT_EQ(r.TaskCtr, 0u) << "switch count wraps to 0";
    EXPECT_EQ(r.TaskExecTime, 70000u - 65536u) << "only the low 16 bits of the run";
    EXPECT_EQ(r.TaskTotExecTime, 69704u) << "total wraps at 2^32: 4,294,967,000 + 70,000 - 2^32";
}

TEST(TaskStats, SharesDoNotOverflowNearTheResetLimit) {
    // Multiplying by 100 needs 64 bits: 42,949,673 x 100 = 4,294,967,300 would wrap to 4 in 32
    // bits and give a share of 0 instead of 50.
    struct Case {
        INT32U total;
        INT64U sum;
        unsigned want;
    } const cases[] = {
        {500000000u, 1000000000u, 50}, // half of a sum close to the limit
        {999999999u, 1000000000u, 99}, // truncated, not rounded
        {1000000000u, 1000000000u, 100},
        {42949673u, 42949673u * 2u, 50}, // the first total whose x100 passes 2^32
        {1u, 3u, 33},
        {0u, 5u, 0},
        {1000000001u, 1000000001u, 100},
        {4294967295u, 4294967295ull * 7u, 14}, // seven wrapped-size totals
    };
    for (const Case &c : cases) {
        EXPECT_EQ(share(c.total, c.sum), c.want) << c.total << " of " << c.sum;
    }
}

// Records what one statistics cycle shows, in order.
struct Screen {
    // Rows and shares go into one list, so a test can check the order between the two kinds as
    // well as within each.
    std::vector<std::string> events;
    // Indexed by order of the share calls, which matches the record number only while shares
    // arrive from record 0 upwards.
    std::vector<INT32U> totalsAtShare;
};

// The records are passed by reference because the cycle resets their totals in place, and the
// callers inspect them afterwards.
Screen runCycle(std::vector<TASK_USER_DATA> &recs) {
    Screen scr;
    statCycle(
        recs.data(), static_cast<unsigned>(recs.size()),
        [&](INT8U id) { scr.events.push_back("row" + std::to_string(id)); },
        [&](INT8U id, INT8U pct) {
            scr.events.push_back("pct" + std::to_string(id) + "=" + std::to_string(pct));
            // Reads the live record during the callback, so a reset done too early would show up
            // here as 0.
            scr.totalsAtShare.push_back(recs[id].TaskTotExecTime);
        });
    return scr;
}

// With a sum of zero there is nothing to divide by, so the share callback must not be called at
// all.
TEST(TaskStats, NoSharesWhileNothingHasRun) {
    std::vector<TASK_USER_DATA> recs(7, record("t", 0));
    const Screen scr = runCycle(recs);
    EXPECT_EQ(scr.events,
              (std::vector<std::string>{"row0", "row1", "row2", "row3", "row4", "row5", "row6"}));
}

TEST(TaskStats, ResetOnlyAboveTheLimitAndAfterTheSharesAreShown) {
    struct Case {
        INT32U first, second;
        bool reset;
    } const cases[] = {
        {600000000u, 400000000u, false}, // exactly 1,000,000,000
        {600000000u, 400000001u, true},  // 1,000,000,001
        {3u, 1u, false},
        {4000000000u, 4000000000u, true}, // a sum past 2^32 is still seen as large
    };
    for (const Case &c : cases) {
        std::vector<TASK_USER_DATA> recs(7, record("t", 0));
        recs[2].TaskTotExecTime = c.first;
        recs[5].TaskTotExecTime = c.second;
        const Screen scr = runCycle(recs);

        // Seven rows, then seven shares. Stopping here on a mismatch keeps the indexing below in
        // range; the share of record n is event 7 + n.
        ASSERT_EQ(scr.events.size(), 14u);
        for (unsigned id = 0; id < 7; ++id) {
            EXPECT_EQ(scr.events[id], "row" + std::to_string(id));
        }
        // Widened before adding: in 32 bits the last case would sum to 3,705,032,704 and expect
        // 107 percent instead of 50.
        const INT64U sum = INT64U(c.first) + c.second;
        EXPECT_EQ(scr.events[7 + 2], "pct2=" + std::to_string(INT64U(c.first) * 100 / sum));
        EXPECT_EQ(scr.events[7 + 5], "pct5=" + std::to_string(INT64U(c.second) * 100 / sum));
        EXPECT_EQ(scr.events[7 + 0], "pct0=0");
        // The shares were shown from the totals before any reset.
        EXPECT_EQ(scr.totalsAtShare[2], c.first);
        EXPECT_EQ(scr.totalsAtShare[5], c.second);
        for (const TASK_USER_DATA &r : recs) {
            // Records other than 2 and 5 began at zero, so they must read zero with or without a
            // reset; those two do so only after one.
            EXPECT_EQ(r.TaskTotExecTime == 0u, c.reset || (&r != &recs[2] && &r != &recs[5]))
                << c.first << " + " << c.second;
        }
    }
}

TEST(TaskStats, RowTextColumns) {
    char s[80];
    TASK_USER_DATA r = record("MsgQ Rx Task", 123456789u);
    r.TaskCtr = 42;
    r.TaskExecTime = 7;
    task_stats::formatRow(s, r);
    //                  0         1         2         3         4         5
    //                  0123456789012345678901234567890123456789012345678901234
    EXPECT_STREQ(s, "MsgQ Rx Task       00042          7           123456789");
    EXPECT_EQ(std::strlen(s), 55u);

    // Wider numbers grow to the left into the padding, so the columns end where they did in the
    // first row.
    r.TaskCtr = 0; // shown as five zeros after a wrap
    r.TaskExecTime = 65535;
    r.TaskTotExecTime = 1000000000u;
    task_stats::formatRow(s, r);
    EXPECT_STREQ(s, "MsgQ Rx Task       00000      65535          1000000000");

    task_stats::formatShare(s, 7);
    EXPECT_STREQ(s, "  7 %");
    task_stats::formatShare(s, 100);
    EXPECT_STREQ(s, "100 %");
}

} // namespace
