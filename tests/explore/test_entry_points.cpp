// Every function entry of the application's own sources as a point
// (Orvalk::entry_points, -finstrument-functions): a task updates a counter
// that an interrupt handler also updates, with only a call of its own
// between the read and the write, no kernel call and no OSSimPoint. The
// explorer finds the lost update at that call's entry.
#include <gtest/gtest.h>

#include "os_explore.h"

namespace {

OS_STK stk[512];
INT32U counter, interrupts, steps;

__attribute__((noinline)) void note_step() { ++steps; }

void isr(void *) {
    ++counter;
    ++interrupts;
}

void task(void *) {
    for (int i = 0; i < 3; ++i) {
        const INT32U c = counter;
        note_step(); // its entry is a point
        counter = c + 1u;
    }
    for (;;) {
        OSTaskSuspend(OS_PRIO_SELF);
    }
}

int run(void *) {
    counter = interrupts = steps = 0u;
    OSInit();
    OSTaskCreate(task, nullptr, &stk[511], 10u);
    OSStart();
    if (counter != 3u + interrupts) {
        OSExploreReason("an update of the counter was lost");
        return 1;
    }
    return 0;
}

OS_EXPLORE_SOURCE sources[] = {{"count", 2u, isr, nullptr, 1u}};

TEST(ExploreEntryPoints, AFunctionEntryIsAPoint) {
    const OS_EXPLORE_SCENARIO sc = {"entry_points", run, nullptr, 0u, sources, 1u};
    OS_EXPLORE_OPTIONS o;
    OSExploreDefaults(&o);
    o.replay = nullptr;
    o.quiet = 1u;
    OS_EXPLORE_RESULT res;
    ASSERT_EQ(OSExplore(&sc, &o, &res), OS_EXPLORE_FAIL) << res.text;
    EXPECT_STREQ(res.text, "an update of the counter was lost");
    EXPECT_EQ(res.interrupts, 1u);
    o.replay = res.shrunk;
    EXPECT_EQ(OSExplore(&sc, &o, &res), OS_EXPLORE_FAIL);
    EXPECT_NE(std::string(res.where).find("count at point "), std::string::npos) << res.where;
}

} // namespace
