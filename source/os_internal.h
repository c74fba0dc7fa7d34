/*
 * os_internal.h - helpers shared by the kernel's service files.
 *
 * Private to the kernel (the .cpp files in source/). Everything here is inline and
 * constexpr-friendly; nothing allocates. Helpers marked "pre: interrupts
 * disabled" must be called inside the kernel critical section.
 */
#ifndef ORVALK_OS_INTERNAL_H
#define ORVALK_OS_INTERNAL_H

#include "orvalk.h"
#include "os_rec.h"

namespace orvalk {

// The kernel critical section. No saved state and no nesting: the first
// leave re-enables, whatever number of enters came before.
inline void enter() noexcept { OSDisableInterruptFlag(); }
inline void leave() noexcept { OSEnableInterruptFlag(); }

// An OSTCBPrioTbl entry names a usable task only when it is neither free
// (null) nor held by the reservation marker.
inline bool is_task(const OS_TCB *p) noexcept { return p != nullptr && p != OS_TCB_RESERVED; }

// Lower number = higher priority: written once here.
constexpr bool prio_higher(INT8U a, INT8U b) noexcept { return a < b; }

// pre: none. Recomputes the four position fields from prio together, as the
// ready-list and wait-list operations rely on them always agreeing.
inline void set_prio(OS_TCB *ptcb, INT8U prio) noexcept {
    ptcb->OSTCBPrio = prio;
    ptcb->OSTCBY = static_cast<INT8U>((prio >> 3) & 7u);
    ptcb->OSTCBX = static_cast<INT8U>(prio & 7u);
    ptcb->OSTCBBitY = static_cast<INT8U>(1u << ptcb->OSTCBY);
    ptcb->OSTCBBitX = static_cast<INT8U>(1u << ptcb->OSTCBX);
}

// pre: interrupts disabled. Make ready / make not ready.
inline void rdy_insert(const OS_TCB *ptcb) noexcept {
    OSRdyGrp = static_cast<INT8U>(OSRdyGrp | ptcb->OSTCBBitY);
    OSRdyTbl[ptcb->OSTCBY] = static_cast<INT8U>(OSRdyTbl[ptcb->OSTCBY] | ptcb->OSTCBBitX);
}
inline void rdy_remove(const OS_TCB *ptcb) noexcept {
    OSRdyTbl[ptcb->OSTCBY] = static_cast<INT8U>(OSRdyTbl[ptcb->OSTCBY] & ~ptcb->OSTCBBitX);
    if (OSRdyTbl[ptcb->OSTCBY] == 0u) {
        OSRdyGrp = static_cast<INT8U>(OSRdyGrp & ~ptcb->OSTCBBitY);
    }
}
inline bool rdy_contains(const OS_TCB *ptcb) noexcept {
    return (OSRdyTbl[ptcb->OSTCBY] & ptcb->OSTCBBitX) != 0u;
}

// pre: interrupts disabled. The same two operations on an event's wait list.
inline void wait_insert(OS_EVENT *pevent, const OS_TCB *ptcb) noexcept {
    pevent->OSEventGrp = static_cast<INT8U>(pevent->OSEventGrp | ptcb->OSTCBBitY);
    pevent->OSEventTbl[ptcb->OSTCBY] =
        static_cast<INT8U>(pevent->OSEventTbl[ptcb->OSTCBY] | ptcb->OSTCBBitX);
}
inline void wait_remove(OS_EVENT *pevent, const OS_TCB *ptcb) noexcept {
    pevent->OSEventTbl[ptcb->OSTCBY] =
        static_cast<INT8U>(pevent->OSEventTbl[ptcb->OSTCBY] & ~ptcb->OSTCBBitX);
    if (pevent->OSEventTbl[ptcb->OSTCBY] == 0u) {
        pevent->OSEventGrp = static_cast<INT8U>(pevent->OSEventGrp & ~ptcb->OSTCBBitY);
    }
}

// Sets a 16-byte name field to "?".
inline void name_reset(INT8U *name) noexcept {
    name[0] = static_cast<INT8U>('?');
    name[1] = 0u;
}

} // namespace orvalk

#endif // ORVALK_OS_INTERNAL_H
