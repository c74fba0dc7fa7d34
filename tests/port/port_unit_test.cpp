// Port functions that need no running system: the initial frame, the switch
// log, the version, the line table's edges and the interrupt flag before
// start-up. Everything with threads runs in port_scenario under port_runner.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "orvalk.h"
#include "os_cpu.h"

extern "C" {
// The kernel calls these hooks by name, so they need definitions; empty ones do because no test
// here starts it.
void OSInitHookEnd(void) {}
void OSTaskCreateHook(OS_TCB *ptcb) { (void)ptcb; }
void OSTaskDelHook(OS_TCB *ptcb) { (void)ptcb; }
void OSTaskIdleHook(void) {}
void OSTaskStatHook(void) {}
void OSTaskSwHook(void) {}
void OSTimeTickHook(void) {}
}

namespace {

void some_task(void *) {}
void some_isr() {}

TEST(PortFrame, TwoPointersBelowTheTopWordLowWordFirst) {
    OS_STK stk[512];
    // The fill pattern makes any write to the top word visible.
    for (auto &w : stk) {
        w = 0xDEADBEEFu;
    }
    int arg = 0;
    OS_STK *sp = OSTaskStkInit(some_task, &arg, &stk[511], 0u);
    constexpr size_t kWords = sizeof(void *) / sizeof(OS_STK); // 1 on i386, 2 on x86_64
    // With two words per pointer sp is &stk[507]: the function lies in words 507 and 508, the
    // argument in 509 and 510, and 511 stays untouched. With one word per pointer sp is &stk[509].
    ASSERT_EQ(sp, &stk[511 - 2 * kWords]);
    EXPECT_EQ(stk[511], 0xDEADBEEFu) << "the top word is not written";
    void *pdata = nullptr;
    OS_TASK_FN fn = nullptr;
    // Copied with memcpy because a pointer stored in 32-bit words need not be aligned for a direct
    // load.
    std::memcpy(&pdata, &stk[511 - kWords], sizeof pdata);
    std::memcpy(&fn, &stk[511 - 2 * kWords], sizeof fn);
    EXPECT_EQ(pdata, &arg);
    EXPECT_EQ(fn, &some_task);
    if (kWords == 2) {
        // Low word first: the word at the lower address holds the low half.
        uintptr_t v = reinterpret_cast<uintptr_t>(&arg);
        EXPECT_EQ(stk[511 - 2], static_cast<OS_STK>(v & 0xFFFFFFFFu));
    }
}

TEST(PortLog, KeepsTheLastSixteenNewestFirst) {
    // Twenty entries go into sixteen places, so 1 to 4 drop out: taskLog[0] is 20 and taskLog[15]
    // is 5.
    for (INT16U p = 1; p <= 20; ++p) {
        OSLog(p);
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(taskLog[i], 20 - i) << "entry " << i;
    }
    EXPECT_EQ(OSPortVersion(), 320u);
}

TEST(PortFlag, BeforeStartUpOnlyTheFlagChanges) {
    sigset_t before, after;
    sigemptyset(&before);
    // One blocked signal makes the mask distinctive, so the comparison below catches a flag call
    // that blocks more signals as well as one that clears the mask.
    sigaddset(&before, SIGUSR2);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    ASSERT_EQ(virtualInterruptFlag, 1u) << "the flag starts at 1";
    OSDisableInterruptFlag();
    EXPECT_EQ(virtualInterruptFlag, 0u);
    // Disabling does not nest: after two disables a single enable brings the flag back to 1.
    OSDisableInterruptFlag();
    EXPECT_EQ(virtualInterruptFlag, 0u);
    OSEnableInterruptFlag();
    EXPECT_EQ(virtualInterruptFlag, 1u) << "the first enable re-enables";
    OSEnableInterruptFlag();
    EXPECT_EQ(virtualInterruptFlag, 1u);
    sigprocmask(SIG_SETMASK, nullptr, &after);
    for (int s = 1; s < 32; ++s) {
        EXPECT_EQ(sigismember(&after, s), sigismember(&before, s)) << "signal " << s;
    }
    INT32S sema = 0;
    EnterCriticalSection(&sema);
    EnterCriticalSection(&sema); // never blocks
    LeaveCriticalSection(&sema);
}

TEST(PortVectors, OnlyLinesOneToSevenCanBeSet) {
    PC_IntVectSet(3, some_isr);
    EXPECT_EQ(PC_IntVectGet(3), reinterpret_cast<void *>(some_isr));
    PC_IntVectSet(0, some_isr);
    EXPECT_NE(PC_IntVectGet(0), reinterpret_cast<void *>(some_isr));
    PC_IntVectSet(8, some_isr);
    EXPECT_EQ(PC_IntVectGet(8), nullptr);
    EXPECT_EQ(PC_IntVectGet(255), nullptr);
}

} // namespace
