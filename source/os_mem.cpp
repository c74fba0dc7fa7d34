/*
 * os_mem.cpp - fixed-size memory partitions.
 *
 * A partition carves a caller-supplied area into equal blocks. A free block's
 * first word links it to the next free block, so the chain costs no memory of
 * its own; a control record's OSMemFreeList field links it into the record
 * pool while it is unused.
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
