// UART receive interrupts as a source of the explorer (sim/os_explore.h):
// each interrupt delivers the next byte of a feed. A reader that looks at
// the ring outside a critical section and then suspends itself, to be
// resumed by the receive hook, loses the wake-up of a byte that arrives
// between the look and the suspension; the explorer finds that schedule.
// The reader that pends in OSUartRead passes the same exploration.
#include <gtest/gtest.h>

#include <string>

#include "os_explore.h"
#include "uart_sim.h"

namespace {

constexpr INT8U kReaderPrio = 10u;

struct App {
    OS_UART uart;
    OS_UART_SIM dev;
    INT8U ring[16];
    OS_STK stk[1024];
    INT32U got; // bytes the reader has read
    bool racy;
};
App g_app;
const INT8U kFeed[] = {'o', 'k'};

void wake_reader(void *, INT8U) { (void)OSTaskResume(kReaderPrio); }

void reader(void *) {
    for (;;) {
        INT8U buf[16];
        INT8U err;
        if (g_app.racy) {
            if (OSUartRxAvail(&g_app.uart) == 0u) {
                (void)OSTaskSuspend(OS_PRIO_SELF); // a byte arriving just before this is never read
            }
            g_app.got += OSUartRead(&g_app.uart, buf, sizeof buf, 1u, &err);
        } else {
            g_app.got += OSUartRead(&g_app.uart, buf, sizeof buf, 0u, &err);
        }
        if (err != OS_ERR_NONE && err != OS_ERR_TIMEOUT) {
            (void)OSTaskSuspend(OS_PRIO_SELF); // closed at the scenario's end
        }
    }
}

int scenario(void *arg) {
    OSInit();
    const bool racy = *static_cast<bool *>(arg);
    g_app = App{}; // the last run's UART is forgotten with the last run's system
    g_app.racy = racy;
    if (OSUartSimOpen(&g_app.uart, &g_app.dev, 4u, g_app.ring, sizeof g_app.ring, nullptr, 0u) != OS_ERR_NONE ||
        (racy && OSUartSetRxHook(&g_app.uart, wake_reader, nullptr) != OS_ERR_NONE)) {
        OSExploreReason("the UART did not open");
        return 1;
    }
    OSUartSimFeed(&g_app.dev, kFeed, sizeof kFeed);
    (void)OSTaskCreate(reader, nullptr, &g_app.stk[1023], kReaderPrio);
    OSStart();
    OSSimTicks(3u);
    const bool ok = g_app.got == g_app.dev.feed_pos;
    (void)OSUartSimClose(&g_app.dev);
    if (!ok) {
        OSExploreReason("a received byte was never read");
        return 1;
    }
    return 0;
}

OS_EXPLORE_RESULT explore(bool racy) {
    static bool arg;
    arg = racy;
    static const OS_EXPLORE_SOURCE sources[] = {{"uart rx", 4u, OSUartSimExploreIsr, &g_app.dev, 2u}};
    const OS_EXPLORE_SCENARIO sc = {"uart_reader", scenario, &arg, 0u, sources, 1u};
    OS_EXPLORE_OPTIONS o;
    OSExploreDefaults(&o);
    o.replay = nullptr;
    o.record = nullptr;
    o.shard = o.shards = 0u;
    o.strategy = OS_EXPLORE_EXHAUSTIVE;
    o.bound = 2u;
    o.millis = 0u;
    o.jobs = 1u;
    o.quiet = 1u;
    OS_EXPLORE_RESULT res;
    OSExplore(&sc, &o, &res);
    return res;
}

TEST(UartExplore, FindsTheLostWakeUpOfAReaderThatLooksOutsideACriticalSection) {
    const OS_EXPLORE_RESULT res = explore(true);
    ASSERT_EQ(res.status, OS_EXPLORE_FAIL) << res.text;
    EXPECT_EQ(res.interrupts, 1u);
    EXPECT_NE(std::string(res.text).find("a received byte was never read"), std::string::npos) << res.text;
}

TEST(UartExplore, AReaderThatPendsInTheDriverPassesEveryScheduleOfTwoBytes) {
    const OS_EXPLORE_RESULT res = explore(false);
    EXPECT_EQ(res.status, OS_EXPLORE_PASS) << res.text;
    EXPECT_EQ(res.bound_done, 2u);
    EXPECT_GT(res.points, 3u);
}

} // namespace
