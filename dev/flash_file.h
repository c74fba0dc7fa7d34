/*
 * flash_file.h - the NOR part of flash.h in a file, on the Linux port
 * (Orvalk::flash).
 *
 * The file is the array byte for byte (file offset = flash address), then a
 * 32-byte trailer that names the geometry: "ORVALK-NOR-1" padded with zeros
 * to 16 bytes, page_size, sector_size and sector_count as 32-bit
 * little-endian words, 4 zero bytes. A file that does not exist is created
 * erased (every byte 0xFF); one that exists is used as it is, so what a run
 * programmed is there in the next. A file is never truncated, resized or
 * rewritten by an open: one of another size is refused (FLASH_ERR_SIZE), one
 * of the right size whose trailer names another geometry too
 * (FLASH_ERR_FOREIGN).
 *
 * A power cut (FlashCutAt, or ORVALK_FLASH_CUT in the environment) leaves
 * the torn state in the file, writes one line to standard error,
 *   Orvalk flash: power cut in operation 7 (program at 0x00001000, 37 bytes done)
 * and ends the whole program at once with SIGKILL, as the power going would:
 * no exit handler runs, nothing buffered is written.
 */
#ifndef ORVALK_FLASH_FILE_H
#define ORVALK_FLASH_FILE_H

#include "flash.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens f over the file at path, created erased when it does not exist.
 * The environment's ORVALK_FLASH_CUT="n" or "n:seed" (decimal; seed 0 when
 * not given) sets FlashCutAt(f, n, seed) at the open, so that a script can
 * run a program again and again with the cut at each operation in turn.
 * The record must be all zero (static storage, `= {0}`) or closed by
 * FlashFileClose. OS_ERR_NONE, FLASH_ERR_GEOMETRY, FLASH_ERR_SIZE,
 * FLASH_ERR_FOREIGN, FLASH_ERR_RANGE (a null argument, or an
 * ORVALK_FLASH_CUT that is not as above), FLASH_ERR_OPEN (f is open
 * already: its file stays open and mapped as it was), FLASH_ERR_HOST (the
 * file cannot be opened, created or mapped: errno says why). A refused open
 * changes no file and no record. From a task or the thread that called
 * OSInit. */
INT8U FlashFileOpen(FLASH *f, const FLASH_GEOMETRY *g, const char *path);

/* Writes what the part holds to the file and closes it. OS_ERR_NONE,
 * FLASH_ERR_NOT_OPEN, FLASH_ERR_HOST (errno). */
INT8U FlashFileClose(FLASH *f);

#ifdef __cplusplus
}
#endif

#endif /* ORVALK_FLASH_FILE_H */
