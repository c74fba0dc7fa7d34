// flash_sim.cpp - the NOR part in the test's memory: the part's rules are
// flash.cpp's; a power cut only marks the part dead (no backend end), so
// the test goes on and starts the system again over the same memory.
#include <cstring>

#include "flash_internal.h"
#include "flash_sim.h"

extern "C" INT8U FlashSimOpen(FLASH *f, const FLASH_GEOMETRY *g, INT8U *mem, INT32U mem_size) {
    if (f == nullptr || g == nullptr || mem == nullptr) {
        return FLASH_ERR_RANGE;
    }
    if (!orvalk_flash::geometry_ok(*g)) {
        return FLASH_ERR_GEOMETRY;
    }
    if (mem_size != orvalk_flash::part_size(*g)) {
        return FLASH_ERR_SIZE;
    }
    orvalk_flash::attach(*f, *g, mem);
    f->power_cut = nullptr;
    f->host_fd = -1;
    return OS_ERR_NONE;
}

extern "C" void FlashSimBlank(INT8U *mem, INT32U mem_size) { std::memset(mem, 0xFF, mem_size); }
