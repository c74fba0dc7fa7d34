/*
 * flash.h - a NOR flash part for drivers to be tested against: the same
 * part behind a file on the Linux port (flash_file.h, Orvalk::flash) and in
 * the test's memory on the simulation port (flash_sim.h, Orvalk::flash_sim).
 *
 * The part keeps the rules of a real NOR array:
 *  - erase works on a whole sector and sets every byte of it to 0xFF;
 *  - program can only clear bits: a program that would turn a 0 bit back to
 *    1 is refused with FLASH_ERR_BITS and changes nothing (a real part
 *    would leave the bit at 0 and report a program failure; refusing the
 *    whole operation shows the driver's mistake where it was made);
 *  - a program stays within one page: one that would cross a page boundary
 *    is refused with FLASH_ERR_PAGE (a real serial part wraps round to the
 *    start of the page and overwrites it; refused, the driver's fault is
 *    reported instead of showing later as corrupt data);
 *  - the part is busy for its program or erase time: the calling task is
 *    delayed that many ticks (OSTimeDly), and a second operation started
 *    meanwhile, by another task, is refused with FLASH_ERR_BUSY as a real
 *    part's status register says "busy" (a read then too). Reads take no
 *    time.
 *
 * Power cuts. FlashCutAt(f, n, seed) cuts the power during the n-th program
 * or erase operation counted from the open (1 = the first). The operation
 * leaves a torn state, chosen from the seed and n, the same on every run:
 *  - a program: the first k bytes of the data are programmed (0 <= k < the
 *    length), byte k gets only some of the bits it was to clear, the rest of
 *    the range is left as it was;
 *  - an erase: the first k bytes of the sector are erased (0 <= k < the
 *    sector size), the rest of it is left as it was.
 * Then the device ends: on the Linux port the program ends as at a power
 * cut (flash_file.h); on the simulation port the part refuses every further
 * operation with FLASH_ERR_POWER and the test starts the system again over
 * the same memory.
 *
 * Not modelled: read disturb, wear and bad sectors, erase suspend, the
 * command sequences and status polling of a real part's bus interface, an
 * erase of the whole chip.
 *
 * All calls are made from tasks (program and erase delay the caller), or
 * before OSStart from the thread that called OSInit (no delay then).
 * Addresses are byte offsets from the start of the part. Plain C11 and
 * C++20, C linkage.
 */
#ifndef ORVALK_FLASH_H
#define ORVALK_FLASH_H

#include "orvalk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes beside OS_ERR_NONE (the kernel's codes end below 200). */
#define FLASH_ERR_RANGE 200u    /* an address or length outside the part, or length 0 */
#define FLASH_ERR_ALIGN 201u    /* an erase address not at a sector's start */
#define FLASH_ERR_PAGE 202u     /* a program that would cross a page boundary */
#define FLASH_ERR_BITS 203u     /* a program that would turn a 0 bit back to 1 */
#define FLASH_ERR_BUSY 204u     /* another operation is in progress */
#define FLASH_ERR_POWER 205u    /* the power was cut: the part takes no more operations */
#define FLASH_ERR_GEOMETRY 206u /* a geometry that cannot be (see FLASH_GEOMETRY) */
#define FLASH_ERR_SIZE 207u     /* a file or memory whose size is not the geometry's */
#define FLASH_ERR_FOREIGN 208u  /* a file written for another geometry */
#define FLASH_ERR_HOST 209u     /* a host call failed: errno says why */
#define FLASH_ERR_NOT_OPEN 210u /* a part that is not open */
#define FLASH_ERR_OPEN 211u     /* a record that is open already */

/* The part's shape and timing. page_size and sector_size are powers of two,
 * page_size <= sector_size; sector_count > 0; the whole part at most 1 GiB. */
typedef struct flash_geometry {
    INT32U page_size;     /* bytes one program may reach, e.g. 256 */
    INT32U sector_size;   /* bytes one erase clears, e.g. 4096 */
    INT32U sector_count;  /* sectors in the part */
    INT16U program_ticks; /* ticks the part is busy per program */
    INT16U erase_ticks;   /* ticks the part is busy per sector erase */
} FLASH_GEOMETRY;

/* One part. Opened by a backend (FlashFileOpen, FlashSimOpen); the fields are
 * the driver's own, read them only to look. */
typedef struct flash {
    FLASH_GEOMETRY geo;
    INT8U *mem;      /* the array, geo.sector_size * geo.sector_count bytes */
    INT32U ops;      /* program and erase operations since the open */
    INT32U cut_at;   /* the operation the power is cut in, 0: never */
    INT32U cut_seed; /* chooses the torn state */
    BOOLEAN open;
    BOOLEAN busy;
    BOOLEAN dead; /* the power was cut */
    /* The backend's end of the device after a power cut; null: the part only
     * refuses further operations. */
    void (*power_cut)(struct flash *f, const char *what, INT32U addr, INT32U done);
    INT32S host_fd; /* the file behind the part (Linux), -1: none */
} FLASH;

/* Copies len bytes at addr into buf. OS_ERR_NONE, FLASH_ERR_RANGE,
 * FLASH_ERR_BUSY, FLASH_ERR_POWER, FLASH_ERR_NOT_OPEN. */
INT8U FlashRead(FLASH *f, INT32U addr, void *buf, INT32U len);

/* Programs len bytes from buf at addr, all within one page; then delays the
 * caller the program time. OS_ERR_NONE, FLASH_ERR_RANGE, FLASH_ERR_PAGE,
 * FLASH_ERR_BITS, FLASH_ERR_BUSY, FLASH_ERR_POWER, FLASH_ERR_NOT_OPEN,
 * OS_ERR_PEND_ISR (at interrupt level). A refused call changes nothing and
 * is not counted as an operation. */
INT8U FlashProgram(FLASH *f, INT32U addr, const void *buf, INT32U len);

/* Erases the sector that starts at addr (every byte 0xFF); then delays the
 * caller the erase time. OS_ERR_NONE, FLASH_ERR_RANGE, FLASH_ERR_ALIGN,
 * FLASH_ERR_BUSY, FLASH_ERR_POWER, FLASH_ERR_NOT_OPEN, OS_ERR_PEND_ISR. */
INT8U FlashEraseSector(FLASH *f, INT32U addr);

/* Cuts the power during the n-th program or erase counted since the open
 * (f->ops counts those done, so n = f->ops + 1 is the next one), the torn
 * state chosen by seed; n = 0 takes a cut set before back. Any time.
 * OS_ERR_NONE, FLASH_ERR_RANGE (an operation already done),
 * FLASH_ERR_NOT_OPEN. */
INT8U FlashCutAt(FLASH *f, INT32U n, INT32U seed);

/* Bytes in the part. */
INT32U FlashSize(const FLASH *f);

#ifdef __cplusplus
}
#endif

#endif /* ORVALK_FLASH_H */
