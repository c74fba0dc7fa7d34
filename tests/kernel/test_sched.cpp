// Ready list, scheduler, lock and interrupt nesting, start.
#include "orvalk_test.h"

using namespace orvalk_test;

namespace {

class Sched : public KernelTest {};

TEST_F(Sched, PreemptionOrderIsRecorded) {
    ASSERT_EQ(spawn(12, [] {
                  note(12);
                  OSTimeDly(1);
                  note(12);
                  park();
              }),
              OS_ERR_NONE);
    ASSERT_EQ(spawn(10, [] {
                  note(10);
                  OSTimeDly(1);
                  note(10);
                  park();
              }),
              OS_ERR_NONE);
    OSStart();
    EXPECT_EQ(run_log(), "10,12");
    tick();
    EXPECT_EQ(run_log(), "10,12,10,12");
}

} // namespace
