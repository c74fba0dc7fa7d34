/*
 * demo_load.cpp - the demonstration's task load; see demo_load.h.
 */
#include "demo_load.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "bench_util.h"
#include "orvalk.h"

namespace bench {

namespace {

// Runs seven endless tasks that keep the kernel busy with delays, queue traffic and text
// formatting. create_demo_load makes the queue before the tasks that use it. Texts travel from
// Sender to Receiver as pointers through g_queue, and each formatting task writes its own row of
// g_screen, so the rows need no lock.
constexpr unsigned kStk = 1024u;
OS_STK g_stk[7][kStk];
void *g_qtbl[20];
OS_EVENT *g_queue;
char g_screen[8][81]; // stands in for the terminal

void Start(void *) {
    for (;;) {
        std::snprintf(g_screen[0], sizeof g_screen[0], "%5d %3d %5u", static_cast<int>(OSTaskCtr),
                      static_cast<int>(OSCPUUsage), static_cast<unsigned>(OSCtxSwCtr));
        OSTimeDly(OS_TICKS_PER_SEC);
    }
}

void Clock(void *) {
    for (;;) {
        std::time_t now = std::time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        std::strftime(g_screen[1], sizeof g_screen[1], "%Y-%m-%d  %H:%M:%S", &tm);
        OSTimeDlyHMSM(0, 0, 0, 500);
    }
}

void Receiver(void *) {
    INT8U err;
    for (;;) {
        const char *msg = static_cast<const char *>(OSQPend(g_queue, 0, &err));
        if (msg != nullptr) {
            std::snprintf(g_screen[2], sizeof g_screen[2], "%s", msg);
        }
        // Limits the receiver to about 10 messages a second, above the 6 a second that the three
        // senders post together, so the queue drains.
        OSTimeDlyHMSM(0, 0, 0, 100);
    }
}

void Sender(void *text) {
    for (;;) {
        OSQPost(g_queue, text);
        OSTimeDlyHMSM(0, 0, 0, 500);
    }
}

void Sleeper(void *) {
    for (;;) {
        OSTimeDlyHMSM(0, 0, 0, 100);
    }
}

char g_text[3][8] = {"Task 2", "Task 3", "Task 4"};

} // namespace

void create_demo_load() {
    g_queue = OSQCreate(g_qtbl, 20);
    OSTaskCreate(Start, nullptr, &g_stk[0][kStk - 1u], 10);
    OSTaskCreate(Clock, nullptr, &g_stk[1][kStk - 1u], 11);
    OSTaskCreate(Receiver, nullptr, &g_stk[2][kStk - 1u], 12);
    // The last pass, i = 2, takes the text "Task 4", stack row 5 and priority 15, which leaves row
    // 6 and priority 16 to Sleeper.
    for (int i = 0; i < 3; ++i) {
        OSTaskCreate(Sender, g_text[i], &g_stk[3 + i][kStk - 1u], static_cast<INT8U>(13 + i));
    }
    OSTaskCreate(Sleeper, nullptr, &g_stk[6][kStk - 1u], 16);
}

} // namespace bench
