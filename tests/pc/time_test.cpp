// Elapsed time and the date text. The calibration takes about four seconds,
// so only one test calibrates; the state before calibration is checked in a
// child process so that the order of the tests does not matter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "capture.h"
#include "pc.h"

using pctest::Capture;

namespace {

constexpr INT64U kMHz = 1000000u; // one count per microsecond

TEST(ElapsedConvert, DoublePrecisionConversionAndWraps) {
    struct Case {
        INT64U counts, frequency, overhead;
        INT32U want;
        const char *what;
    } const cases[] = {
        {0, 0, 0, 0u, "uncalibrated, no counts"},
        {123456789, 0, 0, 0u, "uncalibrated"},
        {123456789, 0, 7, 0u, "uncalibrated, with overhead"},
        {5000, kMHz, 0, 5000u, "plain"},
        {5000, 2 * kMHz, 0, 2500u, "two counts per microsecond"},
        {5000, kMHz, 12, 4988u, "overhead subtracted"},
        {5, kMHz, 6, 4294967295u, "below the overhead: -1 modulo 2^32"},
        {0, kMHz, 1000, 4294966296u, "-1000 modulo 2^32"},
        {7, 3 * kMHz, 0, 2u, "7/3 truncated toward zero"},
        {7, 3 * kMHz, 5, 4294967294u, "-2.67 truncated toward zero to -2"},
        {4294967296ull, kMHz, 0, 0u, "2^32 us wraps to 0"},
        {4294967296ull + 17, kMHz, 0, 17u, "just past 2^32 us"},
        // 2^64-1 counts as a double is 2^64: times 1e6 it cannot be held in
        // 64 bits, giving the most negative value, whose low half is 0.
        {0xFFFFFFFFFFFFFFFFull, kMHz, 0, 0u, "does not fit in 64 bits"},
        // A wrapped difference (stop before start) is a huge unsigned count.
        {0xFFFFFFFFFFFFFFFFull, 1, 0, 0u, "huge"},
        // Large, but still in range: 2^40 us + 3 keeps its low 32 bits.
        {(1ull << 40) + 3, kMHz, 0, 3u, "2^40 + 3 us"},
        // Each step rounded to a double, as plain IEEE double arithmetic
        // gives them: the quotient of the first three lies just below a whole
        // number and rounds up to it, which wider intermediates would keep
        // below and truncate one lower (about 30 to 60 minutes at 1-3 GHz).
        {11347090266096ull, 3190021302ull, 0, 3557057835u, "quotient rounds up to a whole us"},
        {6373405390419ull, 3172989005ull, 0, 2008644020u, "quotient rounds up, second case"},
        {1864971634799ull, 1006597067ull, 0, 1852748926u, "quotient rounds up, third case"},
        // 2^64-1 counts become 2^64 first: 2^64 * 1e6 / f - 2 = 6892454889320660.
        {0xFFFFFFFFFFFFFFFFull, 2676367763ull, 2, 3041849556u, "counts rounded to a double"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(PC_ElapsedConvert(c.counts, c.frequency, c.overhead), c.want) << c.what;
    }
}

TEST(Elapsed, EverySlotReadsZeroBeforeCalibration) {
    const auto r = pctest::runChild([](int out) {
        std::string got;
        for (unsigned n = 0; n < 17; ++n) {
            PC_ElapsedStart(static_cast<INT8U>(n));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (unsigned n = 0; n < 256; ++n) {
            if (PC_ElapsedStop(static_cast<INT8U>(n)) != 0u) {
                got += std::to_string(n) + " ";
            }
        }
        pctest::put(out, got.empty() ? "all zero" : got);
    });
    EXPECT_EQ(r.out, "all zero");
}

TEST(Elapsed, CalibratedMeasurements) {
    using Clock = std::chrono::steady_clock;
    std::string message;
    {
        Capture out(stdout);
        const auto t0 = Clock::now();
        PC_ElapsedInit();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        message = out.text();
        EXPECT_GT(secs, 3.9) << "four one-second calibrations";
        EXPECT_LT(secs, 8.0);
    }
    EXPECT_EQ(message, "INFO: Please wait - timer calibration may take up to 4 secs\n");

    {
        // Once per process: the second call is silent and immediate.
        Capture out(stdout);
        const auto t0 = Clock::now();
        PC_ElapsedInit();
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 0.5);
        EXPECT_EQ(out.text(), "");
    }

    // Two overlapping slots measure independently. Sleeps only ever last
    // longer than asked, and a loaded machine can add a lot: the bounds are
    // generous above and tight below.
    PC_ElapsedStart(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PC_ElapsedStart(15);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const INT32U inner = PC_ElapsedStop(15);
    const INT32U outer = PC_ElapsedStop(1);
    EXPECT_GE(inner, 95000u);
    EXPECT_LT(inner, 400000u);
    EXPECT_GE(outer, 195000u);
    EXPECT_LT(outer, 600000u);
    EXPECT_GT(outer, inner);

    // A second stop of the same slot measures from the same start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const INT32U again = PC_ElapsedStop(1);
    EXPECT_GE(again, outer + 45000u);

    // Slot 16 is outside the table: start changes nothing, stop gives 0.
    PC_ElapsedStart(16);
    EXPECT_EQ(PC_ElapsedStop(16), 0u);
    EXPECT_EQ(PC_ElapsedStop(200), 0u);
}

// The date text in a fixed zone five and a half hours east of UTC (a POSIX
// zone string, so no time-zone database is needed), checked field by field
// against the UTC calendar worked out here.
TEST(DateTime, LocalTimeInFixedFormat) {
    ASSERT_EQ(setenv("TZ", "IST-05:30", 1), 0);
    tzset();
    char s[40];
    std::memset(s, '#', sizeof s);
    const std::time_t before = std::time(nullptr);
    PC_GetDateTime(s);
    const std::time_t after = std::time(nullptr);

    ASSERT_EQ(std::strlen(s), 20u) << s;
    EXPECT_EQ(s[21], '#') << "nothing written past the terminating zero";
    int Y, M, D, h, m, sec;
    char tail;
    ASSERT_EQ(std::sscanf(s, "%4d-%2d-%2d  %2d:%2d:%2d%c", &Y, &M, &D, &h, &m, &sec, &tail), 6)
        << s;
    for (int pos : {4, 7}) {
        EXPECT_EQ(s[pos], '-') << s;
    }
    for (int pos : {10, 11}) {
        EXPECT_EQ(s[pos], ' ') << s;
    }
    for (int pos : {14, 17}) {
        EXPECT_EQ(s[pos], ':') << s;
    }

    std::tm shown{};
    shown.tm_year = Y - 1900;
    shown.tm_mon = M - 1;
    shown.tm_mday = D;
    shown.tm_hour = h;
    shown.tm_min = m;
    shown.tm_sec = sec;
    // As if the shown fields were UTC: then they are 19800 s ahead of now.
    const std::time_t asUtc = timegm(&shown);
    EXPECT_GE(asUtc - 19800, before) << s;
    EXPECT_LE(asUtc - 19800, after) << s;
    unsetenv("TZ");
    tzset();
}

} // namespace
