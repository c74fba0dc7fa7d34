// A power cut in every operation of a small log-structured writer, on the
// simulated part: after each cut the system starts again over the same
// memory, and the writer's recovery must find exactly the records whose
// commit was done (or, when the cut fell into a commit, possibly that one
// too), in order, and go on appending after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "flash_sim.h"
#include "orvalk_test.h"

using namespace orvalk_test;

namespace {

// One sector of 8 pages: the header page, then one record per page.
constexpr FLASH_GEOMETRY kGeo{16u, 128u, 1u, 1u, 2u};
constexpr INT32U kSize = 128u;
constexpr INT32U kSlots = 7u;
constexpr INT8U kHeader[4] = {'L', 'O', 'G', '1'};

INT8U crc8(const INT8U *p, INT32U n) {
    INT8U c = 0;
    for (INT32U i = 0; i < n; ++i) {
        c ^= p[i];
        for (int b = 0; b < 8; ++b) {
            c = static_cast<INT8U>((c & 0x80) != 0 ? (c << 1) ^ 0x07 : c << 1);
        }
    }
    return c;
}

// The toy writer. A record page: the value (4 bytes) and its check byte,
// programmed first; then the commit byte (the page's last) programmed to 0.
// A page that is all 0xFF is free; any other page without a good commit is
// garbage left by a cut and is skipped.
struct Log {
    explicit Log(FLASH *part) : f(part) {}
    FLASH *f;
    INT32U next = 0;            // the first free record page
    std::vector<INT32U> values; // what recovery found
    INT8U err = OS_ERR_NONE;    // the first failed operation's result

    bool ok(INT8U e) {
        if (e != OS_ERR_NONE && err == OS_ERR_NONE) {
            err = e;
        }
        return e == OS_ERR_NONE;
    }
    bool format() {
        values.clear();
        next = 0;
        return ok(FlashEraseSector(f, 0)) && ok(FlashProgram(f, 0, kHeader, 4));
    }
    bool recover() {
        INT8U head[4];
        if (!ok(FlashRead(f, 0, head, 4))) {
            return false;
        }
        if (std::memcmp(head, kHeader, 4) != 0) {
            return format();
        }
        values.clear();
        for (next = 0; next < kSlots; ++next) {
            INT8U page[16];
            if (!ok(FlashRead(f, 16u * (next + 1u), page, 16))) {
                return false;
            }
            if (std::all_of(page, page + 16, [](INT8U b) { return b == 0xFF; })) {
                break;
            }
            if (page[15] == 0x00 && crc8(page, 4) == page[4]) {
                INT32U v;
                std::memcpy(&v, page, 4);
                values.push_back(v);
            }
        }
        return true;
    }
    bool append(INT32U v) {
        if (next == kSlots) {
            return false;
        }
        INT8U rec[5];
        std::memcpy(rec, &v, 4);
        rec[4] = crc8(rec, 4);
        INT32U at = 16u * (next + 1u);
        ++next; // taken whatever happens: a torn page is never reused
        const INT8U commit = 0x00;
        return ok(FlashProgram(f, at, rec, 5)) && ok(FlashProgram(f, at + 15u, &commit, 1));
    }
};

constexpr INT32U kValues[3] = {0x11111111u, 0x22222222u, 0x33333333u};
constexpr INT32U kAfter = 0x44444444u;
// Format (erase, header), then two programs per value.
constexpr INT32U kOps = 2u + 2u * 3u;

class FlashLogTest : public KernelTest {
  protected:
    // One boot: open the part over mem_, run body in a task to its end.
    void boot(INT32U cut_at, INT32U seed, std::function<void(Log &)> body) {
        OSInit();
        ASSERT_EQ(FlashSimOpen(&f_, &kGeo, mem_.data(), kSize), OS_ERR_NONE);
        ASSERT_EQ(FlashCutAt(&f_, cut_at, seed), OS_ERR_NONE);
        bool done = false;
        // Outside the task: its stack is left as it is when it parks.
        Log log(&f_);
        spawn(10, [&] {
            body(log);
            done = true;
            park();
        });
        OSStart();
        OSSimTickUntilRun(0);
        for (int i = 0; i < 100 && !done; ++i) {
            OSSimTick();
        }
        ASSERT_TRUE(done);
    }
    std::array<INT8U, kSize> mem_{};
    FLASH f_{};
};

TEST_F(FlashLogTest, RecoveryAfterACutInEveryOperationFindsTheCommittedRecords) {
    for (INT32U seed = 1; seed <= 4; ++seed) {
        for (INT32U n = 1; n <= kOps; ++n) {
            SCOPED_TRACE(::testing::Message() << "cut in operation " << n << ", seed " << seed);
            std::memset(mem_.data(), 0x00, kSize); // a used part, never formatted
            INT32U committed = 0;
            INT8U cut_err = OS_ERR_NONE;
            boot(n, seed, [&](Log &log) {
                if (!log.recover()) {
                    cut_err = log.err;
                    return;
                }
                for (INT32U v : kValues) {
                    if (!log.append(v)) {
                        break;
                    }
                    ++committed;
                }
                cut_err = log.err;
            });
            ASSERT_EQ(cut_err, FLASH_ERR_POWER);
            ASSERT_EQ(f_.ops, n) << "the part went on after its cut";
            // A cut in a commit (operations 4, 6, 8) may have finished it.
            bool in_commit = n > 2u && n % 2u == 0u;
            std::vector<INT32U> found;
            boot(0, 0, [&](Log &log) {
                ASSERT_TRUE(log.recover());
                found = log.values;
                ASSERT_TRUE(log.append(kAfter));
                ASSERT_TRUE(log.recover());
                ASSERT_FALSE(log.values.empty());
                EXPECT_EQ(log.values.back(), kAfter);
                log.values.pop_back();
                EXPECT_EQ(log.values, found) << "the append changed what was there";
            });
            std::vector<INT32U> want(kValues, kValues + committed);
            if (found.size() == committed + 1u && in_commit) {
                want.push_back(kValues[committed]);
            }
            EXPECT_EQ(found, want);
        }
    }
}

} // namespace
