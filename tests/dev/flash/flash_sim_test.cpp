// The NOR part on the simulation port: the erase and program rules, the busy
// times, the torn states a power cut leaves, and a small log-structured
// writer that must find its records again after a cut in any of its
// operations.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <vector>

#include "flash_sim.h"
#include "orvalk_test.h"

using namespace orvalk_test;

namespace {

// Small enough to look at whole: 4 sectors of 64 bytes, pages of 16.
constexpr FLASH_GEOMETRY kGeo{16u, 64u, 4u, 0u, 0u};
// Four sectors of 64 bytes, so it has to match kGeo: an open with kSize - 1 is refused with
// FLASH_ERR_SIZE below.
constexpr INT32U kSize = 256u;

// The part works straight on mem_, so a test can set up or inspect its bytes without going through
// FlashRead. f_ holds the state of the open, with ops counting the operations done since then.
class FlashSimTest : public KernelTest {
  protected:
    // The memory is blanked first, so a test starts on a part that is all 0xFF with ops at 0. A
    // failed assertion here keeps the test body from running.
    void SetUp() override {
        KernelTest::SetUp();
        FlashSimBlank(mem_.data(), kSize);
        ASSERT_EQ(FlashSimOpen(&f_, &kGeo, mem_.data(), kSize), OS_ERR_NONE);
    }
    // Copies from the memory itself, so it also works when the part is busy or dead. There is no
    // bounds check: addr + len must not exceed kSize.
    std::vector<INT8U> bytes(INT32U addr, INT32U len) const {
        return {mem_.begin() + addr, mem_.begin() + addr + len};
    }
    std::array<INT8U, kSize> mem_{};
    FLASH f_{};
};

// ---- The rules, before OSStart (no delays) ---------------------------------

struct OpCase {
    const char *what;
    INT8U before; // every byte of the part before the operation
    bool erase;   // an erase at addr, else a program of data at addr
    INT32U addr;
    std::vector<INT8U> data;
    INT8U err;                   // the result
    // Empty also marks the case as a refusal, so a case that succeeds must list its bytes here.
    std::vector<INT8U> after_at; // the bytes at addr after it (empty: the part unchanged)
};

// Without this GoogleTest would print a failing parameter as a dump of the object's raw bytes.
void PrintTo(const OpCase &c, std::ostream *os) { *os << c.what; }

class FlashRules : public FlashSimTest, public ::testing::WithParamInterface<OpCase> {};

TEST_P(FlashRules, OperationGivesItsResultAndARefusalChangesNothing) {
    const OpCase &c = GetParam();
    // Written behind the driver's back: the starting value may be one that programming could not
    // reach, and ops stays 0.
    std::memset(mem_.data(), c.before, kSize);
    auto before = mem_;
    INT8U err = c.erase ? FlashEraseSector(&f_, c.addr)
                        : FlashProgram(&f_, c.addr, c.data.data(), static_cast<INT32U>(c.data.size()));
    EXPECT_EQ(err, c.err);
    if (c.after_at.empty()) {
        EXPECT_EQ(mem_, before);
        EXPECT_EQ(f_.ops, 0u) << "a refused operation is not counted";
        return;
    }
    EXPECT_EQ(bytes(c.addr, static_cast<INT32U>(c.after_at.size())), c.after_at);
    // SetUp's open left the count at 0, so exactly this one operation has been counted.
    EXPECT_EQ(f_.ops, 1u);
    // Nothing outside the operation's range moved.
    INT32U len = c.erase ? kGeo.sector_size : static_cast<INT32U>(c.data.size());
    for (INT32U i = 0; i < kSize; ++i) {
        if (i < c.addr || i >= c.addr + len) {
            ASSERT_EQ(mem_[i], before[i]) << "byte " << i;
        }
    }
}

const std::vector<INT8U> k16(16, 0x00);

// Programming may only clear bits: 0xF3 to 0x30 is allowed, while 0xF0 to 0xF8 would raise bit 3,
// and the whole program is refused though its first byte fits. For the page limit, two bytes at
// 0x1E end just at 0x20, but two at 0x1F would cross it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashRules,
    ::testing::Values(
        OpCase{"program on erased", 0xFF, false, 0x20, {0x12, 0x34}, OS_ERR_NONE, {0x12, 0x34}},
        OpCase{"program clears more bits", 0xF3, false, 0x21, {0x30, 0xF1}, OS_ERR_NONE, {0x30, 0xF1}},
        OpCase{"program the same bits again", 0x5A, false, 0x00, {0x5A}, OS_ERR_NONE, {0x5A}},
        OpCase{"program sets one bit back to 1", 0xF0, false, 0x10, {0xF0, 0xF8}, FLASH_ERR_BITS, {}},
        OpCase{"a whole page", 0xFF, false, 0x30, k16, OS_ERR_NONE, k16},
        OpCase{"up to the page's end", 0xFF, false, 0x1E, {1, 2}, OS_ERR_NONE, {1, 2}},
        OpCase{"across a page boundary", 0xFF, false, 0x1F, {1, 2}, FLASH_ERR_PAGE, {}},
        OpCase{"beyond the part", 0xFF, false, kSize, {1}, FLASH_ERR_RANGE, {}},
        OpCase{"over the part's end", 0xFF, false, kSize - 1u, {1, 2}, FLASH_ERR_RANGE, {}},
        OpCase{"length 0", 0xFF, false, 0x00, {}, FLASH_ERR_RANGE, {}},
        OpCase{"erase a sector", 0x00, true, 0x40, {}, OS_ERR_NONE, std::vector<INT8U>(64, 0xFF)},
        OpCase{"erase the last sector", 0x00, true, 0xC0, {}, OS_ERR_NONE, std::vector<INT8U>(64, 0xFF)},
        OpCase{"erase inside a sector", 0x00, true, 0x50, {}, FLASH_ERR_ALIGN, {}},
        OpCase{"erase beyond the part", 0x00, true, kSize, {}, FLASH_ERR_RANGE, {}}),
    [](const ::testing::TestParamInfo<OpCase> &i) {
        // GoogleTest accepts only letters, digits and underscores in these names, and they must be
        // unique, so two descriptions may not differ in punctuation alone.
        std::string s = i.param.what;
        for (char &ch : s) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return s;
    });

TEST_F(FlashSimTest, ReadGivesTheArrayAndRefusesOutsideIt) {
    mem_[0xFE] = 0x11;
    mem_[0xFF] = 0x22;
    INT8U buf[2] = {0, 0};
    EXPECT_EQ(FlashRead(&f_, 0xFE, buf, 2), OS_ERR_NONE);
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_EQ(buf[1], 0x22);
    EXPECT_EQ(FlashRead(&f_, 0xFF, buf, 2), FLASH_ERR_RANGE);
    // In 32 bits this address plus 2 wraps to 1, so a range check on the plain sum would let it
    // through.
    EXPECT_EQ(FlashRead(&f_, 0xFFFFFFFFu, buf, 2), FLASH_ERR_RANGE);
    EXPECT_EQ(FlashRead(&f_, 0, nullptr, 2), FLASH_ERR_RANGE);
}

TEST_F(FlashSimTest, OpenRefusesASizeOrGeometryThatCannotBeAndTouchesNothing) {
    FLASH g{};
    // A marker value: finding it again after the refusals shows that none of them reset the
    // record.
    g.ops = 77u;
    FLASH_GEOMETRY odd = kGeo;
    // 24 is no power of two and does not divide the 64-byte sector; the 128 below is larger than a
    // whole sector.
    odd.page_size = 24u;
    EXPECT_EQ(FlashSimOpen(&g, &odd, mem_.data(), kSize), FLASH_ERR_GEOMETRY);
    FLASH_GEOMETRY big_page = kGeo;
    big_page.page_size = 128u;
    EXPECT_EQ(FlashSimOpen(&g, &big_page, mem_.data(), kSize), FLASH_ERR_GEOMETRY);
    EXPECT_EQ(FlashSimOpen(&g, &kGeo, mem_.data(), kSize - 1u), FLASH_ERR_SIZE);
    EXPECT_EQ(g.ops, 77u);
    EXPECT_EQ(g.open, 0u);
    EXPECT_EQ(FlashRead(&g, 0, mem_.data(), 1), FLASH_ERR_NOT_OPEN);
}

// ---- Busy times ------------------------------------------------------------

TEST_F(FlashSimTest, ProgramAndEraseDelayTheCallerAndThePartIsBusyMeanwhile) {
    FLASH_GEOMETRY slow = kGeo;
    slow.program_ticks = 3u;
    slow.erase_ticks = 5u;
    // Opens the record again over the same memory, now with busy times; kGeo's are 0.
    ASSERT_EQ(FlashSimOpen(&f_, &slow, mem_.data(), kSize), OS_ERR_NONE);
    INT32U program_took = 0;
    INT32U erase_took = 0;
    spawn(10, [&] {
        INT8U b = 0x00;
        INT32U t0 = OSTimeGet();
        EXPECT_EQ(FlashProgram(&f_, 0, &b, 1), OS_ERR_NONE);
        program_took = OSTimeGet() - t0;
        t0 = OSTimeGet();
        EXPECT_EQ(FlashEraseSector(&f_, 0), OS_ERR_NONE);
        erase_took = OSTimeGet() - t0;
        park();
    });
    std::vector<INT8U> seen;
    // Lower in priority than the writer, so it runs only while the writer is delayed, and it
    // samples the part once a tick. The program takes ticks 0 to 3 and the erase 3 to 8, so sample
    // 0 falls into the program and sample 4 into the erase.
    spawn(20, [&] {
        for (;;) {
            INT8U b = 0;
            seen.push_back(FlashRead(&f_, 0, &b, 1));
            OSTimeDly(1);
        }
    });
    OSStart();
    OSSimTicks(10);
    EXPECT_EQ(program_took, 3u);
    EXPECT_EQ(erase_took, 5u);
    // While the part works, a read by another task is turned away.
    ASSERT_GE(seen.size(), 9u);
    EXPECT_EQ(seen[0], FLASH_ERR_BUSY);
    EXPECT_EQ(seen[4], FLASH_ERR_BUSY);
    EXPECT_EQ(seen[9], OS_ERR_NONE);
    // The program had cleared this byte to 0x00; the erase after it brought it back.
    EXPECT_EQ(mem_[0], 0xFF);
}

TEST_F(FlashSimTest, AtInterruptLevelProgramAndEraseAreRefused) {
    OSStart();
    INT8U b = 0;
    INT8U perr = 0;
    INT8U eerr = 0;
    // The handler captures nothing, so all it uses comes through arg. ctx and what it points to
    // are locals, which must outlive the handler's run.
    struct Ctx {
        FLASH *f;
        INT8U *b;
        INT8U *perr;
        INT8U *eerr;
    } ctx{&f_, &b, &perr, &eerr};
    OSSimInterrupt(
        [](void *arg) {
            auto *c = static_cast<Ctx *>(arg);
            *c->perr = FlashProgram(c->f, 0, c->b, 1);
            *c->eerr = FlashEraseSector(c->f, 0);
        },
        &ctx);
    // kGeo's busy times are 0, so the refusal comes from the interrupt level itself and not from a
    // delay that would be needed.
    EXPECT_EQ(perr, OS_ERR_PEND_ISR);
    EXPECT_EQ(eerr, OS_ERR_PEND_ISR);
    EXPECT_EQ(mem_[0], 0xFF);
    EXPECT_EQ(f_.ops, 0u);
}

// ---- Power cuts ------------------------------------------------------------

TEST_F(FlashSimTest, ACutProgramLeavesAPrefixAndOneByteHalfDoneThenThePartIsGone) {
    std::vector<INT8U> data(16);
    for (INT32U i = 0; i < 16; ++i) {
        // The bytes run from 0x10 to 0x1F, none of them 0xFF, so a programmed byte can be told
        // from one never reached.
        data[i] = static_cast<INT8U>(0x10 + i);
    }
    std::vector<INT32U> prefixes;
    for (INT32U seed = 1; seed <= 8; ++seed) {
        FlashSimBlank(mem_.data(), kSize);
        // Opening again revives the part after the previous seed's cut and starts ops from 0.
        ASSERT_EQ(FlashSimOpen(&f_, &kGeo, mem_.data(), kSize), OS_ERR_NONE);
        INT8U one = 0x00;
        ASSERT_EQ(FlashProgram(&f_, 0x80, &one, 1), OS_ERR_NONE);
        // Operations are numbered from 1 since the open: the program at 0x80 was the first, so the
        // next one is cut.
        ASSERT_EQ(FlashCutAt(&f_, 2, seed), OS_ERR_NONE);
        EXPECT_EQ(FlashProgram(&f_, 0x40, data.data(), 16), FLASH_ERR_POWER);
        INT32U k = 0;
        while (k < 16 && mem_[0x40 + k] == data[k]) {
            ++k;
        }
        ASSERT_LT(k, 16u) << "seed " << seed << ": the cut program completed";
        // Byte k holds some of the bits it was to clear, never a bit more.
        INT8U half = mem_[0x40 + k];
        // Each 1 bit of the data must still be 1. For data 0x13, a half-done 0x5B passes, while
        // 0x03 fails because bit 4 was cleared wrongly.
        EXPECT_EQ(half & data[k], data[k]) << "seed " << seed;
        for (INT32U i = k + 1; i < 16; ++i) {
            ASSERT_EQ(mem_[0x40 + i], 0xFF) << "seed " << seed << " byte " << i;
        }
        prefixes.push_back(k);
        // The part is gone: nothing more is done or counted.
        auto after = mem_;
        EXPECT_EQ(FlashProgram(&f_, 0x00, &one, 1), FLASH_ERR_POWER);
        EXPECT_EQ(FlashEraseSector(&f_, 0x00), FLASH_ERR_POWER);
        EXPECT_EQ(FlashRead(&f_, 0x00, &one, 1), FLASH_ERR_POWER);
        EXPECT_EQ(mem_, after);
        // The cut operation counts as the second; the three calls refused after it do not.
        EXPECT_EQ(f_.ops, 2u);
    }
    // The seed chooses where the program stopped.
    EXPECT_NE(std::count(prefixes.begin(), prefixes.end(), prefixes[0]), 8);
}

TEST_F(FlashSimTest, ACutEraseLeavesAPrefixOfTheSectorErased) {
    // Starting from zeros makes each erased byte stand out as 0xFF.
    std::memset(mem_.data(), 0x00, kSize);
    ASSERT_EQ(FlashCutAt(&f_, 1, 42), OS_ERR_NONE);
    EXPECT_EQ(FlashEraseSector(&f_, 0x40), FLASH_ERR_POWER);
    INT32U k = 0;
    while (k < 64 && mem_[0x40 + k] == 0xFF) {
        ++k;
    }
    EXPECT_LT(k, 64u) << "the cut erase completed";
    for (INT32U i = 0; i < kSize; ++i) {
        // Unlike a cut program, no half-done byte is accepted: with k = 10, bytes 0x40 to 0x49 are
        // erased and 0x4A must still be 0x00.
        if (i < 0x40 || i >= 0x40 + k) {
            ASSERT_EQ(mem_[i], 0x00) << "byte " << i;
        }
    }
}

TEST_F(FlashSimTest, TheSameCutLeavesTheSameBytesOnEveryRun) {
    // Returns a copy of the array, so the next run cannot alter the first result. The checks are
    // EXPECT_ because ASSERT_ needs a function returning void.
    auto run = [&](INT32U seed) {
        FlashSimBlank(mem_.data(), kSize);
        EXPECT_EQ(FlashSimOpen(&f_, &kGeo, mem_.data(), kSize), OS_ERR_NONE);
        EXPECT_EQ(FlashCutAt(&f_, 1, seed), OS_ERR_NONE);
        std::vector<INT8U> zeros(16, 0x00);
        EXPECT_EQ(FlashProgram(&f_, 0x10, zeros.data(), 16), FLASH_ERR_POWER);
        return mem_;
    };
    auto first = run(7);
    EXPECT_EQ(run(7), first);
    // ops stands at 1 after the last run, and a cut can only be set for an operation still to
    // come.
    EXPECT_EQ(FlashCutAt(&f_, 1, 7), FLASH_ERR_RANGE) << "operation 1 is done";
}

} // namespace
