// flash.cpp - the NOR part's rules, shared by both backends: erase to 0xFF
// by sector, program that only clears bits and stays within a page, busy
// times as delays of the caller, and the power cut that tears the
// operation in progress.
//
// Every operation checks all its arguments before it changes anything, so a
// refused one leaves the array and the operation count as they were. The
// part is used by tasks on one simulated processor: the busy flag needs no
// lock, a task switch happens only in the delay.
#include <cstdint>
#include <cstring>

#include "flash_internal.h"

namespace orvalk_flash {

namespace {

constexpr INT32U kMaxPart = 1u << 30;

bool pow2(INT32U v) { return v != 0u && (v & (v - 1u)) == 0u; }

// A 32-bit mix of the cut's seed and a salt (splitmix64's finaliser): the
// torn state depends on nothing else, so a run repeats exactly.
INT32U mix(INT32U seed, INT32U salt) {
    std::uint64_t z = (static_cast<std::uint64_t>(seed) << 32) ^ salt;
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<INT32U>(z ^ (z >> 31));
}

bool in_part(const FLASH &f, INT32U addr, INT32U len) {
    INT32U size = part_size(f.geo);
    return len != 0u && addr < size && len <= size - addr;
}

// The refusals every call shares, in the order a driver meets them.
INT8U state_check(const FLASH *f) {
    if (f == nullptr || f->open == 0u) {
        return FLASH_ERR_NOT_OPEN;
    }
    if (f->dead != 0u) {
        return FLASH_ERR_POWER;
    }
    if (f->busy != 0u) {
        return FLASH_ERR_BUSY;
    }
    return OS_ERR_NONE;
}

// A program or erase may delay its caller, which an interrupt handler cannot
// be.
INT8U op_check(const FLASH *f) {
    INT8U err = state_check(f);
    if (err == OS_ERR_NONE && OSIntNesting > 0u) {
        err = OS_ERR_PEND_ISR;
    }
    return err;
}

bool only_clears(const INT8U *now, const INT8U *data, INT32U len) {
    for (INT32U i = 0; i < len; ++i) {
        if ((now[i] & data[i]) != data[i]) {
            return false;
        }
    }
    return true;
}

// Counts the operation; true when the power is cut in it.
bool count_op(FLASH &f) {
    ++f.ops;
    return f.cut_at != 0u && f.ops == f.cut_at;
}

// The part is busy for ticks: the caller waits them out. Before OSStart
// there is nobody to switch to and the operation completes at once.
void busy_for(FLASH &f, INT16U ticks) {
    if (ticks == 0u || OSRunning == 0u) {
        return;
    }
    f.busy = 1u;
    OSTimeDly(ticks);
    f.busy = 0u;
}

INT8U cut(FLASH &f, const char *what, INT32U addr, INT32U done) {
    f.dead = 1u;
    if (f.power_cut != nullptr) {
        f.power_cut(&f, what, addr, done);
    }
    return FLASH_ERR_POWER;
}

// A program cut short: a prefix of k bytes programmed, byte k partly.
INT8U tear_program(FLASH &f, INT32U addr, const INT8U *data, INT32U len) {
    INT32U k = mix(f.cut_seed, f.ops) % len;
    INT8U *at = f.mem + addr;
    std::memcpy(at, data, k);
    INT8U clear = static_cast<INT8U>(at[k] & ~data[k]);
    INT8U some = static_cast<INT8U>(clear & mix(f.cut_seed, f.ops ^ 0x5a5a5a5au));
    at[k] = static_cast<INT8U>(at[k] & ~some);
    return cut(f, "program", addr, k);
}

// An erase cut short: a prefix of k bytes of the sector erased.
INT8U tear_erase(FLASH &f, INT32U addr) {
    INT32U k = mix(f.cut_seed, f.ops) % f.geo.sector_size;
    std::memset(f.mem + addr, 0xFF, k);
    return cut(f, "erase", addr, k);
}

} // namespace

bool geometry_ok(const FLASH_GEOMETRY &g) noexcept {
    if (!pow2(g.page_size) || !pow2(g.sector_size) || g.page_size > g.sector_size) {
        return false;
    }
    return g.sector_count != 0u && g.sector_count <= kMaxPart / g.sector_size;
}

INT32U part_size(const FLASH_GEOMETRY &g) noexcept { return g.sector_size * g.sector_count; }

void attach(FLASH &f, const FLASH_GEOMETRY &g, INT8U *mem) noexcept {
    f.geo = g;
    f.mem = mem;
    f.ops = 0u;
    f.cut_at = 0u;
    f.cut_seed = 0u;
    f.busy = 0u;
    f.dead = 0u;
    f.open = 1u;
}

} // namespace orvalk_flash

using namespace orvalk_flash;

extern "C" INT8U FlashRead(FLASH *f, INT32U addr, void *buf, INT32U len) {
    INT8U err = state_check(f);
    if (err != OS_ERR_NONE) {
        return err;
    }
    if (buf == nullptr || !in_part(*f, addr, len)) {
        return FLASH_ERR_RANGE;
    }
    std::memcpy(buf, f->mem + addr, len);
    return OS_ERR_NONE;
}

extern "C" INT8U FlashProgram(FLASH *f, INT32U addr, const void *buf, INT32U len) {
    INT8U err = op_check(f);
    if (err != OS_ERR_NONE) {
        return err;
    }
    if (buf == nullptr || !in_part(*f, addr, len)) {
        return FLASH_ERR_RANGE;
    }
    if ((addr & (f->geo.page_size - 1u)) + len > f->geo.page_size) {
        return FLASH_ERR_PAGE;
    }
    const INT8U *data = static_cast<const INT8U *>(buf);
    if (!only_clears(f->mem + addr, data, len)) {
        return FLASH_ERR_BITS;
    }
    if (count_op(*f)) {
        return tear_program(*f, addr, data, len);
    }
    std::memcpy(f->mem + addr, data, len);
    busy_for(*f, f->geo.program_ticks);
    return OS_ERR_NONE;
}

extern "C" INT8U FlashEraseSector(FLASH *f, INT32U addr) {
    INT8U err = op_check(f);
    if (err != OS_ERR_NONE) {
        return err;
    }
    if (!in_part(*f, addr, 1u)) {
        return FLASH_ERR_RANGE;
    }
    if ((addr & (f->geo.sector_size - 1u)) != 0u) {
        return FLASH_ERR_ALIGN;
    }
    if (count_op(*f)) {
        return tear_erase(*f, addr);
    }
    std::memset(f->mem + addr, 0xFF, f->geo.sector_size);
    busy_for(*f, f->geo.erase_ticks);
    return OS_ERR_NONE;
}

extern "C" INT8U FlashCutAt(FLASH *f, INT32U n, INT32U seed) {
    if (f == nullptr || f->open == 0u) {
        return FLASH_ERR_NOT_OPEN;
    }
    if (n != 0u && n <= f->ops) {
        return FLASH_ERR_RANGE;
    }
    f->cut_at = n;
    f->cut_seed = seed;
    return OS_ERR_NONE;
}

extern "C" INT32U FlashSize(const FLASH *f) {
    return (f == nullptr || f->open == 0u) ? 0u : part_size(f->geo);
}
