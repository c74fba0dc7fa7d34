/*
 * os_q.cpp - message queues.
 *
 * A queue is an event control block whose OSEventPtr names an OS_Q record: a
 * ring buffer of message pointers over a slot array the creator supplies.
 * The kernel never copies a message; only the pointer travels.
 */
#include "orvalk.h"
#include "os_internal.h"

OS_Q OSQTbl[OS_MAX_QS];
OS_Q *OSQFreeList;

void OS_QInit(void) {
    OS_MemClr(reinterpret_cast<INT8U *>(OSQTbl), static_cast<INT16U>(sizeof(OSQTbl)));
    for (INT16U i = 0u; i + 1u < OS_MAX_QS; ++i) {
        OSQTbl[i].OSQPtr = &OSQTbl[i + 1u];
    }
    OSQTbl[OS_MAX_QS - 1u].OSQPtr = nullptr;
    OSQFreeList = &OSQTbl[0];
}
