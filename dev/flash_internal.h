// flash_internal.h - what the part's rules (flash.cpp) share with its
// backends (flash_file.cpp, flash_sim.cpp). Not installed.
#ifndef ORVALK_FLASH_INTERNAL_H
#define ORVALK_FLASH_INTERNAL_H

#include "flash.h"

namespace orvalk_flash {

// True for a geometry the part can have (flash.h, FLASH_GEOMETRY).
bool geometry_ok(const FLASH_GEOMETRY &g) noexcept;
// Bytes of a part of geometry g (geometry_ok(g) holds).
INT32U part_size(const FLASH_GEOMETRY &g) noexcept;
// Makes f an open part over mem, which holds part_size(g) bytes; no
// operation done, no cut set.
void attach(FLASH &f, const FLASH_GEOMETRY &g, INT8U *mem) noexcept;

} // namespace orvalk_flash

#endif
