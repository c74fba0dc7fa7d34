/*
 * os_flag.cpp - event flag groups.
 *
 * A group holds 32 flags and a doubly linked list of wait nodes. Each node
 * lives on the stack of the task that waits, so nothing is allocated; a free
 * group reuses OSFlagWaitList as its free-list link.
 */
#include "orvalk.h"
#include "os_internal.h"

OS_FLAG_GRP OSFlagTbl[OS_MAX_FLAGS];
OS_FLAG_GRP *OSFlagFreeList;

void OS_FlagInit(void) {
    OS_MemClr(reinterpret_cast<INT8U *>(OSFlagTbl), static_cast<INT16U>(sizeof(OSFlagTbl)));
    for (INT16U i = 0u; i < OS_MAX_FLAGS; ++i) {
        OS_FLAG_GRP *pgrp = &OSFlagTbl[i];
        pgrp->OSFlagType = OS_EVENT_TYPE_UNUSED;
        pgrp->OSFlagWaitList = (i + 1u < OS_MAX_FLAGS) ? &OSFlagTbl[i + 1u] : nullptr;
        orvalk::name_reset(pgrp->OSFlagName);
    }
    OSFlagFreeList = &OSFlagTbl[0];
}
