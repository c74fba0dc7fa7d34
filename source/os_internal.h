/*
 * os_internal.h - helpers shared by the kernel's service files.
 *
 * Private to the kernel (the .cpp files in source/). Everything here is inline and
 * constexpr-friendly; nothing allocates. Helpers marked "pre: interrupts
 * disabled" must be called inside the kernel critical section, and say so
 * with OS_ASSERT_CRITICAL, which the kernel the tests link checks.
 *
 * Here: the assertion macro, the critical section (plain and scoped), the
 * look-up-and-refuse step of the task services, the priority helpers, the
 * ready-list and wait-list bit operations, and the two halves of every name
 * service. What the kernel needs from a port is in os_port_contract.h; the
 * invariants all these keep are checked together by OS_KernelCheck
 * (os_check.cpp).
 */
#ifndef ORVALK_OS_INTERNAL_H
#define ORVALK_OS_INTERNAL_H

#include "orvalk.h"
#include "os_port_contract.h"
#include "os_rec.h"

// ---- Assertions -------------------------------------------------------------
// OS_ASSERT(cond, why) states a precondition or invariant where it is relied
// on. The build decides whether it runs: the kernel built for the simulation
// port and every test (orvalk_kernel_checked, ORVALK_ASSERT=1) checks it and
// ends the process with the condition, the reason and the place; the kernel
// the Linux port's programs link (orvalk_kernel) compiles it out, so that a
// release build pays nothing. The condition is never evaluated when
// compiled out, but it still has to compile, so it cannot rot.
#if defined(ORVALK_ASSERT) && ORVALK_ASSERT
namespace orvalk {
// Writes one line naming the condition, the reason and the place to
// standard error and aborts (os_check.cpp).
[[noreturn]] void assert_failed(const char *cond, const char *why, const char *file,
                                int line) noexcept;
} // namespace orvalk
#define OS_ASSERT(cond, why)                                                                       \
    ((cond) ? static_cast<void>(0) : orvalk::assert_failed(#cond, why, __FILE__, __LINE__))
#else
#define OS_ASSERT(cond, why) static_cast<void>(sizeof(cond))
#endif

// Whether this build is the checked kernel: checks too costly for the
// kernel a release program links (a walk of a free chain) run only here.
#if defined(ORVALK_ASSERT) && ORVALK_ASSERT
constexpr bool OS_CHECKED_KERNEL = true;
#else
constexpr bool OS_CHECKED_KERNEL = false;
#endif

// "pre: interrupts disabled" as a check: the port knows the state of its
// interrupt flag (OSInterruptsDisabled, needed only when assertions are in).
#define OS_ASSERT_CRITICAL() OS_ASSERT(OSInterruptsDisabled() != 0u, "pre: interrupts disabled")

namespace orvalk {

// The kernel critical section. No saved state and no nesting: the first
// leave re-enables, whatever number of enters came before. The kernel itself
// never nests it, which is what makes the missing count safe.
inline void enter() noexcept {
    OS_ASSERT(OSInterruptsDisabled() == 0u, "the kernel's critical section never nests");
    OSDisableInterruptFlag();
}
inline void leave() noexcept { OSEnableInterruptFlag(); }

// The critical section as a scoped object: entered where it is declared,
// left when it goes out of scope, so that no early return can forget the
// leave. A path that must be outside before it goes on (to OS_Sched, which
// enters again, or to a hook) calls leave() explicitly; the scope then does
// nothing more. Scheduling never runs inside one: OS_Sched would nest the
// section, which the assertion in enter() refuses.
class Critical {
  public:
    Critical() noexcept { enter(); }
    ~Critical() {
        if (held_) {
            orvalk::leave();
        }
    }
    Critical(const Critical &) = delete;
    Critical &operator=(const Critical &) = delete;

    void leave() noexcept {
        OS_ASSERT(held_, "a scoped critical section is left once");
        held_ = false;
        orvalk::leave();
    }

  private:
    bool held_ = true;
};

// Before OSStart there is no calling task: a service that acts on the
// caller (a pend, a delay, OS_PRIO_SELF) has nobody to act on.
inline bool no_caller_yet() noexcept { return OSRunning == 0u; }
inline bool self_without_caller(INT8U prio) noexcept {
    return prio == OS_PRIO_SELF && no_caller_yet();
}

// pre: after OSStart, at task level. The idle task is the one task that
// must always be ready: a pend or a delay from its hook would leave the
// scheduler an empty ready list.
inline bool caller_is_idle() noexcept { return OSTCBCur->OSTCBPrio == OS_TASK_IDLE_PRIO; }

// pre: interrupts disabled. Whether ptcb owns a mutex (os_mutex.cpp).
bool owns_mutex(const OS_TCB *ptcb) noexcept;

// An OSTCBPrioTbl entry names a usable task only when it is neither free
// (null) nor held by the reservation marker.
inline bool is_task(const OS_TCB *p) noexcept { return p != nullptr && p != OS_TCB_RESERVED; }

// The codes a service gives when the priority it addresses holds no usable
// task: a free priority, or one held by the reservation marker.
struct Refusals {
    INT8U if_free;
    INT8U if_reserved;
};
constexpr Refusals kTaskNotExist{OS_ERR_TASK_NOT_EXIST, OS_ERR_TASK_NOT_EXIST};

// pre: interrupts disabled. The look-up-and-refuse step of every service
// that addresses a task by priority: the task at prio, or null with *err
// set to the service's code for a free or a reserved priority.
inline OS_TCB *task_at(INT8U prio, Refusals refusals, INT8U *err) noexcept {
    OS_ASSERT_CRITICAL();
    OS_TCB *ptcb = OSTCBPrioTbl[prio];
    if (ptcb == nullptr) {
        *err = refusals.if_free;
        return nullptr;
    }
    if (ptcb == OS_TCB_RESERVED) {
        *err = refusals.if_reserved;
        return nullptr;
    }
    return ptcb;
}

// Lower number = higher priority: written once here.
constexpr bool prio_higher(INT8U a, INT8U b) noexcept { return a < b; }

// pre: none. Recomputes the four position fields from prio together, as the
// ready-list and wait-list operations rely on them always agreeing.
inline void set_prio(OS_TCB *ptcb, INT8U prio) noexcept {
    OS_ASSERT(prio <= OS_LOWEST_PRIO, "a task's priority addresses the ready table");
    ptcb->OSTCBPrio = prio;
    ptcb->OSTCBY = static_cast<INT8U>((prio >> 3) & 7u);
    ptcb->OSTCBX = static_cast<INT8U>(prio & 7u);
    ptcb->OSTCBBitY = static_cast<INT8U>(1u << ptcb->OSTCBY);
    ptcb->OSTCBBitX = static_cast<INT8U>(1u << ptcb->OSTCBX);
}

// pre: interrupts disabled. Make ready / make not ready.
inline void rdy_insert(const OS_TCB *ptcb) noexcept {
    OS_ASSERT_CRITICAL();
    OSRdyGrp = static_cast<INT8U>(OSRdyGrp | ptcb->OSTCBBitY);
    OSRdyTbl[ptcb->OSTCBY] = static_cast<INT8U>(OSRdyTbl[ptcb->OSTCBY] | ptcb->OSTCBBitX);
}
inline void rdy_remove(const OS_TCB *ptcb) noexcept {
    OS_ASSERT_CRITICAL();
    OSRdyTbl[ptcb->OSTCBY] = static_cast<INT8U>(OSRdyTbl[ptcb->OSTCBY] & ~ptcb->OSTCBBitX);
    if (OSRdyTbl[ptcb->OSTCBY] == 0u) {
        OSRdyGrp = static_cast<INT8U>(OSRdyGrp & ~ptcb->OSTCBBitY);
    }
}
inline bool rdy_contains(const OS_TCB *ptcb) noexcept {
    OS_ASSERT_CRITICAL();
    return (OSRdyTbl[ptcb->OSTCBY] & ptcb->OSTCBBitX) != 0u;
}

// pre: interrupts disabled. The same two operations on an event's wait list.
inline void wait_insert(OS_EVENT *pevent, const OS_TCB *ptcb) noexcept {
    OS_ASSERT_CRITICAL();
    pevent->OSEventGrp = static_cast<INT8U>(pevent->OSEventGrp | ptcb->OSTCBBitY);
    pevent->OSEventTbl[ptcb->OSTCBY] =
        static_cast<INT8U>(pevent->OSEventTbl[ptcb->OSTCBY] | ptcb->OSTCBBitX);
}
inline void wait_remove(OS_EVENT *pevent, const OS_TCB *ptcb) noexcept {
    OS_ASSERT_CRITICAL();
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

// Whether a name fits a field of `size` bytes with its NUL. Bounded: it
// never reads past the field's size, however long the name is, and gives
// the answer OS_StrLen(pname) <= size - 1 gives (which saturates, so a name
// of 256 or more characters still counts as too long).
inline bool name_fits(const INT8U *pname, INT16U size) noexcept {
    for (INT16U i = 0u; i < size; ++i) {
        if (pname[i] == 0u) {
            return true;
        }
    }
    return false;
}

// The two steps every name service ends with once its checks have passed;
// pre: interrupts disabled. A set refuses a name that does not fit with
// too_long and changes nothing.
inline INT8U name_get(INT8U *pname, INT8U *field, INT8U *err) noexcept {
    OS_ASSERT_CRITICAL();
    *err = OS_ERR_NONE;
    return OS_StrCopy(pname, field);
}
inline void name_set(INT8U *field, INT16U size, INT8U *pname, INT8U too_long, INT8U *err) noexcept {
    OS_ASSERT_CRITICAL();
    if (!name_fits(pname, size)) {
        *err = too_long;
        return;
    }
    (void)OS_StrCopy(field, pname);
    *err = OS_ERR_NONE;
}

} // namespace orvalk

#endif // ORVALK_OS_INTERNAL_H
