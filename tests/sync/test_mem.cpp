// Memory partitions: block chains through the blocks' first word, the
// pointer-size alignment rules, and the record pool.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "sync_util.h"

using namespace orvalk_test;
using sync_test::changes_of;
using sync_test::kUnset;

namespace {

// A free block's first word holds a pointer: 4 bytes on i386, 8 on x86_64.
constexpr INT32U kWord = sizeof(void *);

class MemTest : public KernelTest {
  protected:
    alignas(16) INT8U area_[16 * 64] = {};
    OS_MEM *make(INT32U nblks, INT32U blksize) {
        INT8U err = kUnset;
        OS_MEM *p = OSMemCreate(area_, nblks, blksize, &err);
        EXPECT_EQ(err, OS_ERR_NONE);
        return p;
    }
};

struct CreateCase {
    INT32U addr_offset;
    INT32U nblks, blksize;
    INT8U expected;
};
inline std::ostream &operator<<(std::ostream &os, const CreateCase &c) {
    return os << "off" << c.addr_offset << "_n" << c.nblks << "_size" << c.blksize;
}

class MemCreate : public MemTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(MemCreate, AreaCountAndSizeAreCheckedInOrder) {
    const CreateCase c = GetParam();
    INT8U err = kUnset;
    OS_MEM *got = nullptr;
    const std::string changed =
        changes_of([&] { got = OSMemCreate(area_ + c.addr_offset, c.nblks, c.blksize, &err); });
    EXPECT_EQ(err, c.expected);
    if (c.expected == OS_ERR_NONE) {
        EXPECT_EQ(got, &OSMemTbl[0]);
    } else {
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(changed, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, MemCreate,
    ::testing::Values(CreateCase{0, 2, kWord, OS_ERR_NONE},
                      CreateCase{0, 64, 2 * kWord, OS_ERR_NONE},
                      CreateCase{kWord, 2, kWord, OS_ERR_NONE},
                      CreateCase{1, 0, 0, OS_ERR_MEM_INVALID_ADDR},
                      CreateCase{2, 2, kWord, OS_ERR_MEM_INVALID_ADDR},
                      CreateCase{kWord / 2, 2, kWord, OS_ERR_MEM_INVALID_ADDR},
                      CreateCase{0, 1, 3, OS_ERR_MEM_INVALID_BLKS},
                      CreateCase{0, 0, kWord, OS_ERR_MEM_INVALID_BLKS},
                      CreateCase{0, 2, 0, OS_ERR_MEM_INVALID_SIZE},
                      CreateCase{0, 2, 3, OS_ERR_MEM_INVALID_SIZE},
                      CreateCase{0, 2, kWord - 1, OS_ERR_MEM_INVALID_SIZE},
                      CreateCase{0, 2, kWord + kWord / 2, OS_ERR_MEM_INVALID_SIZE},
                      CreateCase{0, 2, kWord + 1, OS_ERR_MEM_INVALID_SIZE}));

TEST_F(MemTest, NullAreaAndNullErrAreRefused) {
    INT8U err = kUnset;
    EXPECT_EQ(OSMemCreate(nullptr, 2, kWord, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_MEM_INVALID_ADDR);
    EXPECT_EQ(changes_of([&] { EXPECT_EQ(OSMemCreate(area_, 2, kWord, nullptr), nullptr); }), "");
}

TEST_F(MemTest, BlocksComeInAscendingOrderAndTheLastReturnedComesFirst) {
    OS_MEM *p = make(4, 32);
    INT8U err = kUnset;
    std::vector<void *> got;
    for (int i = 0; i < 4; ++i) {
        got.push_back(OSMemGet(p, &err));
        EXPECT_EQ(err, OS_ERR_NONE);
        EXPECT_EQ(got.back(), area_ + 32 * i);
    }
    EXPECT_EQ(OSMemGet(p, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_MEM_NO_FREE_BLKS);
    OS_MEM_DATA d{};
    EXPECT_EQ(OSMemQuery(p, &d), OS_ERR_NONE);
    EXPECT_EQ(d.OSAddr, area_);
    EXPECT_EQ(d.OSBlkSize, 32u);
    EXPECT_EQ(d.OSNBlks, 4u);
    EXPECT_EQ(d.OSNUsed, 4u);
    EXPECT_EQ(d.OSNFree, 0u);
    EXPECT_EQ(d.OSFreeList, nullptr);

    EXPECT_EQ(OSMemPut(p, got[2]), OS_ERR_NONE);
    EXPECT_EQ(OSMemPut(p, got[0]), OS_ERR_NONE);
    EXPECT_EQ(OSMemGet(p, &err), got[0]);
    EXPECT_EQ(OSMemGet(p, &err), got[2]);
}

TEST_F(MemTest, OnlyAFreeBlocksFirstWordBelongsToThePartition) {
    std::memset(area_, 0xA5, sizeof area_);
    OS_MEM *p = make(3, 4 * kWord);
    INT8U err = kUnset;
    auto *blk = static_cast<INT8U *>(OSMemGet(p, &err));
    void *link = nullptr;
    std::memcpy(&link, blk, sizeof link);
    EXPECT_EQ(link, area_ + 4 * kWord) << "first word: the link to the next block";
    for (INT32U i = kWord; i < 4 * kWord; ++i) {
        ASSERT_EQ(blk[i], 0xA5u) << "byte " << i;
    }
    std::memset(blk, 0x11, 4 * kWord);
    EXPECT_EQ(OSMemPut(p, blk), OS_ERR_NONE);
    EXPECT_EQ(blk[kWord], 0x11u);
}

TEST_F(MemTest, PutIntoAFullPartitionIsRefused) {
    OS_MEM *p = make(2, kWord);
    EXPECT_EQ(changes_of([&] { EXPECT_EQ(OSMemPut(p, area_), OS_ERR_MEM_FULL); }), "");
    EXPECT_EQ(OSMemPut(p, nullptr), OS_ERR_MEM_INVALID_PBLK);
    EXPECT_EQ(OSMemPut(nullptr, nullptr), OS_ERR_MEM_INVALID_PMEM);
    INT8U err = kUnset;
    EXPECT_EQ(OSMemGet(nullptr, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_MEM_INVALID_PMEM);
    EXPECT_EQ(OSMemQuery(nullptr, nullptr), OS_ERR_MEM_INVALID_PMEM);
    EXPECT_EQ(OSMemQuery(p, nullptr), OS_ERR_MEM_INVALID_PDATA);
    EXPECT_EQ(changes_of([&] { EXPECT_EQ(OSMemGet(p, nullptr), nullptr); }), "");
}

// A block that is not one of the partition's, or one that is free already,
// would be handed out twice by the gets that follow: each is refused and
// leaves the records and the free chain (the blocks' first words) alone.
TEST_F(MemTest, PutOfABlockTheCallerDoesNotHoldIsRefused) {
    constexpr INT32U kBlk = 4 * kWord;
    INT8U *const base = area_ + kBlk; // the area before it is not the partition's
    INT8U err = kUnset;
    OS_MEM *p = OSMemCreate(base, 4, kBlk, &err);
    ASSERT_EQ(err, OS_ERR_NONE);
    void *taken = OSMemGet(p, &err);
    ASSERT_EQ(OSMemGet(p, &err), base + kBlk); // free: blocks 2 and 3
    alignas(16) static INT8U elsewhere[64];
    const struct {
        const char *what;
        void *pblk;
    } cases[] = {
        {"a block of another area", elsewhere},
        {"a block just below the area", area_},
        {"the first byte past the area", base + 4 * kBlk},
        {"the middle of a taken block", base + kWord},
        {"one byte past a block's start", base + kBlk + 1},
        {"the free block at the chain's head", base + 2 * kBlk},
        {"the free block at the chain's end", base + 3 * kBlk},
    };
    for (const auto &c : cases) {
        INT8U before[sizeof area_];
        std::memcpy(before, area_, sizeof area_);
        EXPECT_EQ(changes_of([&] { EXPECT_EQ(OSMemPut(p, c.pblk), OS_ERR_MEM_INVALID_PBLK) << c.what; }),
                  "")
            << c.what;
        EXPECT_EQ(std::memcmp(before, area_, sizeof area_), 0) << c.what << ": a block was written";
    }
    EXPECT_EQ(OSMemPut(p, taken), OS_ERR_NONE);
    EXPECT_EQ(changes_of([&] { EXPECT_EQ(OSMemPut(p, taken), OS_ERR_MEM_INVALID_PBLK); }), "")
        << "the same block put twice";
    std::vector<void *> got;
    for (void *blk; (blk = OSMemGet(p, &err)) != nullptr;) {
        got.push_back(blk);
    }
    EXPECT_EQ(got, (std::vector<void *>{base, base + 2 * kBlk, base + 3 * kBlk}))
        << "each free block handed out once";
}

// Two partitions over the same memory would hand each shared block out
// twice: a creation over any part of an existing partition's area, or over
// an area that runs past the end of memory, is refused; the areas beside
// it are not.
TEST_F(MemTest, AnAreaAnotherPartitionHoldsIsRefused) {
    constexpr INT32U kBlk = 2 * kWord;
    INT8U *const base = area_ + 4 * kBlk; // blocks 4 to 7 of area_
    INT8U err = kUnset;
    ASSERT_NE(OSMemCreate(base, 4, kBlk, &err), nullptr);
    const struct {
        const char *what;
        INT8U *addr;
        INT32U nblks, blksize;
    } refused[] = {
        {"the same area", base, 4, kBlk},
        {"its last block", base + 3 * kBlk, 2, kBlk},
        {"its middle, a smaller block size", base + kWord, 2, kWord},
        {"an area ending in its first block", area_ + 3 * kBlk, 2, kBlk},
        {"an area around it", area_, 16, kBlk},
        {"an area running past the end of memory",
         reinterpret_cast<INT8U *>(UINTPTR_MAX - (UINTPTR_MAX % kWord) - kWord), 2, kBlk},
    };
    for (const auto &c : refused) {
        err = kUnset;
        EXPECT_EQ(changes_of([&] { EXPECT_EQ(OSMemCreate(c.addr, c.nblks, c.blksize, &err), nullptr); }),
                  "")
            << c.what;
        EXPECT_EQ(err, OS_ERR_MEM_INVALID_ADDR) << c.what;
    }
    EXPECT_NE(OSMemCreate(area_, 4, kBlk, &err), nullptr) << "the area just below";
    EXPECT_NE(OSMemCreate(base + 4 * kBlk, 2, kBlk, &err), nullptr) << "the area just above";
    std::vector<void *> got;
    for (OS_MEM &m : OSMemTbl) {
        for (void *blk; m.OSMemAddr != nullptr && (blk = OSMemGet(&m, &err)) != nullptr;) {
            got.push_back(blk);
        }
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a block handed out twice";
    EXPECT_EQ(got.size(), 10u);
}

TEST_F(MemTest, After32PartitionsNoRecordIsLeft) {
    // Each partition on an area of its own: partitions may not overlap.
    for (unsigned i = 0; i < OS_MAX_MEM_PART; ++i) {
        INT8U err = kUnset;
        ASSERT_EQ(OSMemCreate(area_ + i * 2 * kWord, 2, kWord, &err), &OSMemTbl[i]);
    }
    INT8U err = kUnset;
    INT8U *const unused = area_ + OS_MAX_MEM_PART * 2 * kWord;
    EXPECT_EQ(changes_of([&] { EXPECT_EQ(OSMemCreate(unused, 2, kWord, &err), nullptr); }), "");
    EXPECT_EQ(err, OS_ERR_MEM_INVALID_PART);
}

TEST_F(MemTest, PartitionsWorkAtInterruptLevel) {
    OS_MEM *p = make(2, kWord);
    OSStart();
    void *blk = nullptr;
    INT8U err = kUnset;
    sync_test::at_isr([&] { blk = OSMemGet(p, &err); });
    EXPECT_EQ(blk, area_);
    EXPECT_EQ(err, OS_ERR_NONE);
}

TEST_F(MemTest, NamesUpToFifteenCharactersAreKept) {
    OS_MEM *p = make(2, kWord);
    INT8U buf[OS_MEM_NAME_SIZE] = {};
    INT8U err = kUnset;
    EXPECT_EQ(OSMemNameGet(p, buf, &err), 1u);
    EXPECT_EQ(str(buf), "?");
    Text fifteen("fifteen chars..");
    OSMemNameSet(p, fifteen.data(), &err);
    EXPECT_EQ(err, OS_ERR_NONE);
    for (const char *too_long : {"sixteen chars...", "a name far longer than any field could ever hold"}) {
        Text t(too_long);
        OSMemNameSet(p, t.data(), &err);
        EXPECT_EQ(err, OS_ERR_MEM_NAME_TOO_LONG) << too_long;
    }
    EXPECT_EQ(OSMemNameGet(p, buf, &err), 15u);
    EXPECT_EQ(str(buf), "fifteen chars..");

    EXPECT_EQ(OSMemNameGet(nullptr, buf, &err), 0u);
    EXPECT_EQ(err, OS_ERR_MEM_INVALID_PMEM);
    EXPECT_EQ(OSMemNameGet(p, nullptr, &err), 0u);
    EXPECT_EQ(err, OS_ERR_PNAME_NULL);
    OSMemNameSet(nullptr, nullptr, &err);
    EXPECT_EQ(err, OS_ERR_MEM_INVALID_PMEM);
    OSMemNameSet(p, nullptr, &err);
    EXPECT_EQ(err, OS_ERR_PNAME_NULL);
    EXPECT_EQ(changes_of([&] { OSMemNameSet(p, fifteen.data(), nullptr); }), "");
    EXPECT_EQ(OSMemNameGet(p, buf, nullptr), 0u);
}

} // namespace
