/*
 * os_mem.cpp - fixed-size memory partitions.
 *
 * A partition carves a caller-supplied area into equal blocks. A free block's
 * first word links it to the next free block, so the chain costs no memory of
 * its own; a control record's OSMemFreeList field links it into the record
 * pool while it is unused.
 *
 * Invariant: the chain holds each free block of the area once. A put takes
 * back only a block of the partition's area, on a block boundary; the
 * checked kernel also refuses one already on the chain (a walk, so the
 * kernel programs link leaves it out). Partitions' areas do not overlap:
 * a creation over part of another partition's area, which would hand the
 * same memory out twice, is refused.
 */
#include "orvalk.h"
#include "os_internal.h"

OS_MEM OSMemTbl[OS_MAX_MEM_PART];
OS_MEM *OSMemFreeList;

void OS_MemInit(void) {
    OS_MemClr(reinterpret_cast<INT8U *>(OSMemTbl), static_cast<INT16U>(sizeof(OSMemTbl)));
    for (INT16U i = 0u; i < OS_MAX_MEM_PART; ++i) {
        OS_MEM *pmem = &OSMemTbl[i];
        pmem->OSMemFreeList = (i + 1u < OS_MAX_MEM_PART) ? &OSMemTbl[i + 1u] : nullptr;
        orvalk::name_reset(pmem->OSMemName);
    }
    ::OSMemFreeList = &OSMemTbl[0];
}

namespace os_mem_impl {

// A free block's first word holds the link to the next free block, so the
// area and every block must be aligned for, and at least as large as, one
// pointer: 4 bytes on i386, 8 on x86_64.
constexpr INT32U kWord = static_cast<INT32U>(sizeof(void *));

inline void *next_of(void *pblk) noexcept { return *static_cast<void **>(pblk); }
inline void set_next(void *pblk, void *next) noexcept { *static_cast<void **>(pblk) = next; }

// pre: interrupts disabled. Whether pblk is the start of one of the
// partition's blocks: inside its area and on a block boundary. A few
// instructions, so every build makes this check.
inline bool is_block_of(const OS_MEM *pmem, const void *pblk) noexcept {
    OS_ASSERT_CRITICAL();
    const auto base = reinterpret_cast<uintptr_t>(pmem->OSMemAddr);
    const auto a = reinterpret_cast<uintptr_t>(pblk);
    if (a < base || pmem->OSMemBlkSize == 0u) {
        return false;
    }
    // One division gives both the block's number and the offset into it.
    const uintptr_t off = a - base;
    return off % pmem->OSMemBlkSize == 0u && off / pmem->OSMemBlkSize < pmem->OSMemNBlks;
}

// pre: interrupts disabled. Whether pblk is on the free chain already: a
// walk of OSMemNFree links, too long for a service that takes constant
// time, so only the checked kernel makes it (bench/bench_mem.cpp measures
// it).
inline bool is_free(const OS_MEM *pmem, const void *pblk) noexcept {
    OS_ASSERT_CRITICAL();
    void *blk = pmem->OSMemFreeList;
    for (INT32U k = 0u; k < pmem->OSMemNFree && blk != nullptr; ++k) {
        if (blk == pblk) {
            return true;
        }
        blk = next_of(blk);
    }
    return false;
}

// Whether the area of nblks blocks of blksize bytes at addr runs past the
// end of the address space, or shares a byte with a partition created
// before. Records in the pool have no area (OSMemAddr null). Run before the
// record is taken; two creations racing over one area are not caught.
inline bool area_taken(const void *addr, INT32U nblks, INT32U blksize) noexcept {
    const auto base = reinterpret_cast<uintptr_t>(addr);
    const INT64U size = static_cast<INT64U>(nblks) * blksize;
    if (size - 1u > static_cast<INT64U>(UINTPTR_MAX - base)) {
        return true;
    }
    for (const OS_MEM &m : OSMemTbl) {
        const auto b = reinterpret_cast<uintptr_t>(m.OSMemAddr);
        const INT64U n = static_cast<INT64U>(m.OSMemNBlks) * m.OSMemBlkSize;
        if (b != 0u && base - b < n) {
            return true; // starts inside m's area
        }
        if (b != 0u && b - base < size) {
            return true; // m starts inside this area
        }
    }
    return false;
}

// The checks both name services share after err, in their order.
inline bool name_checks_ok(const OS_MEM *pmem, const INT8U *pname, INT8U *err) noexcept {
    if (pmem == nullptr) {
        *err = OS_ERR_MEM_INVALID_PMEM;
    } else if (pname == nullptr) {
        *err = OS_ERR_PNAME_NULL;
    } else {
        return true;
    }
    return false;
}

} // namespace os_mem_impl

OS_MEM *OSMemCreate(void *addr, INT32U nblks, INT32U blksize, INT8U *err) {
    using os_mem_impl::kWord;
    if (err == nullptr) {
        return nullptr;
    }
    if (addr == nullptr || (reinterpret_cast<uintptr_t>(addr) % kWord) != 0u) {
        *err = OS_ERR_MEM_INVALID_ADDR;
        return nullptr;
    }
    if (nblks < 2u) {
        *err = OS_ERR_MEM_INVALID_BLKS;
        return nullptr;
    }
    if (blksize < kWord || (blksize % kWord) != 0u) {
        *err = OS_ERR_MEM_INVALID_SIZE;
        return nullptr;
    }
    // Memory another partition hands out would be handed out twice.
    if (os_mem_impl::area_taken(addr, nblks, blksize)) {
        *err = OS_ERR_MEM_INVALID_ADDR;
        return nullptr;
    }
    orvalk::enter();
    OS_MEM *pmem = ::OSMemFreeList;
    if (pmem != nullptr) {
        ::OSMemFreeList = static_cast<OS_MEM *>(pmem->OSMemFreeList);
    }
    orvalk::leave();
    if (pmem == nullptr) {
        *err = OS_ERR_MEM_INVALID_PART;
        return nullptr;
    }
    // Nobody else can reach the area yet: chain it outside the critical
    // section, in ascending address order.
    auto *blk = static_cast<INT8U *>(addr);
    for (INT32U i = 0u; i + 1u < nblks; ++i) {
        os_mem_impl::set_next(blk, blk + blksize);
        blk += blksize;
    }
    os_mem_impl::set_next(blk, nullptr);
    pmem->OSMemAddr = addr;
    pmem->OSMemFreeList = addr;
    pmem->OSMemNFree = nblks;
    pmem->OSMemNBlks = nblks;
    pmem->OSMemBlkSize = blksize;
    *err = OS_ERR_NONE;
    return pmem;
}

void *OSMemGet(OS_MEM *pmem, INT8U *err) {
    if (err == nullptr) {
        return nullptr;
    }
    if (pmem == nullptr) {
        *err = OS_ERR_MEM_INVALID_PMEM;
        return nullptr;
    }
    orvalk::Critical cs;
    if (pmem->OSMemNFree == 0u) {
        *err = OS_ERR_MEM_NO_FREE_BLKS;
        return nullptr;
    }
    void *pblk = pmem->OSMemFreeList;
    pmem->OSMemFreeList = os_mem_impl::next_of(pblk);
    pmem->OSMemNFree--;
    *err = OS_ERR_NONE;
    return pblk;
}

INT8U OSMemPut(OS_MEM *pmem, void *pblk) {
    if (pmem == nullptr) {
        return OS_ERR_MEM_INVALID_PMEM;
    }
    if (pblk == nullptr) {
        return OS_ERR_MEM_INVALID_PBLK;
    }
    orvalk::Critical cs;
    if (pmem->OSMemNFree >= pmem->OSMemNBlks) {
        return OS_ERR_MEM_FULL;
    }
    // A block that never came from here, or one put twice, would later be
    // handed out twice.
    if (!os_mem_impl::is_block_of(pmem, pblk) ||
        (OS_CHECKED_KERNEL && os_mem_impl::is_free(pmem, pblk))) {
        return OS_ERR_MEM_INVALID_PBLK;
    }
    os_mem_impl::set_next(pblk, pmem->OSMemFreeList);
    pmem->OSMemFreeList = pblk;
    pmem->OSMemNFree++;
    return OS_ERR_NONE;
}

INT8U OSMemQuery(OS_MEM *pmem, OS_MEM_DATA *p_mem_data) {
    if (pmem == nullptr) {
        return OS_ERR_MEM_INVALID_PMEM;
    }
    if (p_mem_data == nullptr) {
        return OS_ERR_MEM_INVALID_PDATA;
    }
    orvalk::enter();
    p_mem_data->OSAddr = pmem->OSMemAddr;
    p_mem_data->OSFreeList = pmem->OSMemFreeList;
    p_mem_data->OSBlkSize = pmem->OSMemBlkSize;
    p_mem_data->OSNBlks = pmem->OSMemNBlks;
    p_mem_data->OSNFree = pmem->OSMemNFree;
    orvalk::leave();
    p_mem_data->OSNUsed = p_mem_data->OSNBlks - p_mem_data->OSNFree;
    return OS_ERR_NONE;
}

INT8U OSMemNameGet(OS_MEM *pmem, INT8U *pname, INT8U *err) {
    if (err == nullptr || !os_mem_impl::name_checks_ok(pmem, pname, err)) {
        return 0u;
    }
    orvalk::Critical cs;
    return orvalk::name_get(pname, pmem->OSMemName, err);
}

void OSMemNameSet(OS_MEM *pmem, INT8U *pname, INT8U *err) {
    if (err == nullptr || !os_mem_impl::name_checks_ok(pmem, pname, err)) {
        return;
    }
    orvalk::Critical cs;
    orvalk::name_set(pmem->OSMemName, OS_MEM_NAME_SIZE, pname, OS_ERR_MEM_NAME_TOO_LONG, err);
}
