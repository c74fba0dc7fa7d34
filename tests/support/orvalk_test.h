// orvalk_test.h - GoogleTest support for tests that run the kernel on the
// deterministic simulation port.
//
// Link a test with orvalk_kernel_gtest(name SOURCES ...) (tests/support/
// CMakeLists.txt), which adds this support, the simulation port and the
// kernel. Derive test fixtures from orvalk_test::KernelTest: every test then
// starts from a fresh OSInit with fresh hooks and an empty run log, and ends
// by checking that the port saw no fault (critical-section imbalance, a
// switch at a forbidden moment, a returning task body, ...) and that the
// kernel's tables and lists were consistent at every switch and are at the
// end (OS_KernelCheck).
//
// Typical test:
//
//   TEST_F(KernelTest, HigherPriorityPreempts) {
//       spawn(12, [] { note(12); OSTimeDly(1); note(12); park(); });
//       spawn(10, [] { note(10); OSTimeDly(1); note(10); park(); });
//       OSStart();                        // returns when only idle is ready
//       tick();                           // both delays end
//       EXPECT_EQ(run_log(), "10,12,10,12");
//   }
#ifndef ORVALK_TEST_SUPPORT_H
#define ORVALK_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvalk.h"
#include "os_sim.h"

namespace orvalk_test {

// ---- Application hooks ----------------------------------------------------
// The support supplies the bodies of the seven application hooks. Each
// counts its calls and then calls the optional function set here. All is
// reset before every test.
struct Hooks {
    unsigned init_end = 0;
    unsigned task_create = 0;
    unsigned task_del = 0;
    unsigned task_idle = 0;
    unsigned task_stat = 0;
    unsigned task_sw = 0;
    unsigned time_tick = 0;
    OS_TCB *last_created = nullptr;
    OS_TCB *last_deleted = nullptr;

    std::function<void()> on_init_end;
    std::function<void(OS_TCB *)> on_task_create;
    std::function<void(OS_TCB *)> on_task_del;
    std::function<void()> on_task_idle;
    std::function<void()> on_task_stat;
    std::function<void()> on_task_sw; // OSTCBCur: outgoing, OSTCBHighRdy: incoming
    std::function<void()> on_time_tick;
};
Hooks &hooks();
void reset_hooks();

// ---- Run-order recorder ---------------------------------------------------
// note() appends an entry; run_log() gives them joined by commas ("10,12,10").
void note(int value);
void note(const std::string &text);
std::string run_log();
void clear_run_log();
// Priorities of the incoming task of every switch carried out, in order
// (recorded by OSTaskSwHook), joined by commas.
std::string switch_trace();

// ---- Tasks ----------------------------------------------------------------
// Each priority owns a test stack of kTaskStkSize elements.
constexpr INT32U kTaskStkSize = 512u;
OS_STK *stack_top(INT8U prio);    // last element: the ptos to pass
OS_STK *stack_bottom(INT8U prio); // first element: the pbos to pass

using Body = std::function<void()>;
// OSTaskCreate at prio on its test stack with a body that may capture. If the
// body returns, the task deletes itself (OSTaskDel(OS_PRIO_SELF)). Returns
// the code of OSTaskCreate.
INT8U spawn(INT8U prio, Body body);
// The same with OSTaskCreateExt (pbos = stack_bottom(prio), size kTaskStkSize).
INT8U spawn_ext(INT8U prio, Body body, INT16U id, INT16U opt, void *pext = nullptr);
// The OS_TASK_FN and argument spawn would pass for prio (for tests that call
// OSTaskCreate themselves, e.g. to check refusals).
OS_TASK_FN body_entry();
void *body_arg(INT8U prio, Body body);
// Waits for ever: suspends the calling task (loops in case it is resumed).
[[noreturn]] void park();

// ---- Names ----------------------------------------------------------------
// A writable NUL-terminated byte string for the name services.
class Text {
  public:
    explicit Text(const std::string &s);
    INT8U *data() { return bytes_.data(); }

  private:
    std::vector<INT8U> bytes_;
};
// A name field or buffer as a std::string (up to the NUL).
std::string str(const INT8U *name);

// ---- Kernel snapshot ------------------------------------------------------
// A copy of every kernel table, list head and counter (OSIdleCtr excepted: it
// moves whenever the idle task runs). diff() names what changed, "" if
// nothing did: a refused call must leave diff(before, after) empty.
struct KernelSnapshot {
    BOOLEAN running;
    INT32U time;
    INT8U int_nesting;
    INT8U lock_nesting;
    INT8U prio_cur;
    INT8U prio_high_rdy;
    OS_TCB *tcb_cur;
    OS_TCB *tcb_high_rdy;
    OS_TCB *tcb_list;
    OS_TCB *tcb_free_list;
    OS_TCB *tcb_prio_tbl[OS_LOWEST_PRIO + 1u];
    OS_TCB tcb_tbl[OS_MAX_TASKS + OS_N_SYS_TASKS];
    INT8U rdy_grp;
    INT8U rdy_tbl[OS_RDY_TBL_SIZE];
    INT32U ctx_sw_ctr;
    INT8U task_ctr;
    INT8U tick_step_state;
    BOOLEAN stat_rdy;
    INT32U idle_ctr_max;
    OS_EVENT event_tbl[OS_MAX_EVENTS];
    OS_EVENT *event_free_list;
    OS_Q q_tbl[OS_MAX_QS];
    OS_Q *q_free_list;
    OS_FLAG_GRP flag_tbl[OS_MAX_FLAGS];
    OS_FLAG_GRP *flag_free_list;
    OS_MEM mem_tbl[OS_MAX_MEM_PART];
    OS_MEM *mem_free_list;

    static KernelSnapshot take();
};
std::string diff(const KernelSnapshot &before, const KernelSnapshot &after);

// ---- Fixture --------------------------------------------------------------
// Runs the kernel's consistency check (OS_KernelCheck) and keeps the first
// failure for TearDown to report; the support's OSTaskSwHook calls it at
// every switch, inside the switch's critical section.
void check_at_switch();

class KernelTest : public ::testing::Test {
  protected:
    void SetUp() override; // resets hooks, log and stacks, then OSInit()
    // Expects no port fault, interrupts enabled, and the kernel consistent
    // at every switch the test made and at its end.
    void TearDown() override;
    static void tick(INT32U n = 1u) { OSSimTicks(n); }
};

} // namespace orvalk_test

#endif // ORVALK_TEST_SUPPORT_H
