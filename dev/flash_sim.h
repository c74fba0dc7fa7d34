/*
 * flash_sim.h - the NOR part of flash.h in the test's own memory, on the
 * simulation port (Orvalk::flash_sim).
 *
 * The test owns the array: it outlives the system, so a test can cut the
 * power (FlashCutAt), see the part refuse every operation after the cut
 * (FLASH_ERR_POWER), start the system again with OSInit and open the same
 * memory again, as the firmware would find the chip after a reset. Every
 * run with the same operations and seed leaves the same bytes.
 */
#ifndef ORVALK_FLASH_SIM_H
#define ORVALK_FLASH_SIM_H

#include "flash.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens f over mem, mem_size bytes that hold the part as it was (fill them
 * with FlashSimBlank for a new part). OS_ERR_NONE, FLASH_ERR_GEOMETRY,
 * FLASH_ERR_SIZE (mem_size is not the geometry's size), FLASH_ERR_RANGE (a
 * null f, g or mem). A refused open leaves f and mem as they were. Any time,
 * from the host or a task. */
INT8U FlashSimOpen(FLASH *f, const FLASH_GEOMETRY *g, INT8U *mem, INT32U mem_size);

/* A new part's contents: every byte of mem 0xFF. */
void FlashSimBlank(INT8U *mem, INT32U mem_size);

#ifdef __cplusplus
}
#endif

#endif /* ORVALK_FLASH_SIM_H */
