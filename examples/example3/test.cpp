/*
 * test.cpp - EXAMPLE #3: seven tasks and a full-screen statistics display.
 *
 * Three senders post short texts through one message queue to a receiver
 * that shows them; a clock task shows the local date and time; one task only
 * sleeps; the start task paints the screen, creates the others, refreshes the
 * kernel figures once a second and ends the program on Escape.
 *
 * The switch hook charges each run to the task that has just run, measured
 * with slot 0 of the elapsed-time service; the statistics hook lists every
 * task with its switch count and execution times once per statistics cycle.
 * The arithmetic of both lives in task_stats.h.
 *
 * Screen: 80 columns by 25 rows. Rows 11-17 hold the tasks with ids 0-6; the
 * received message sits at column 70 of row 13, the date at column 58 of
 * row 22. Every field a task writes is rewritten in its next period, so a
 * write dropped because the screen was busy heals by itself.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "orvalk.h"
#include "os_cpu.h"
#include "pc.h"
#include "task_stats.h"

namespace {

constexpr INT8U kColourTitle = 116; // 0x74: white on red
constexpr INT8U kColourScreen = 26; // 0x1A: black on white
constexpr INT8U kColourField = 98;  // 0x62: yellow on blue
constexpr INT16S kKeyEscape = 27;
constexpr unsigned kTop = APP_TASK_STK_SIZE - 1u; // stacks grow down from here

TASK_USER_DATA TaskUserData[APP_N_TASKS];

void *MsgQueueTbl[APP_MSG_QUEUE_SIZE];
OS_EVENT *MsgQueue;

OS_STK TaskStartStk[APP_TASK_STK_SIZE];
OS_STK TaskClkStk[APP_TASK_STK_SIZE];
OS_STK Task1Stk[APP_TASK_STK_SIZE];
OS_STK Task2Stk[APP_TASK_STK_SIZE];
OS_STK Task3Stk[APP_TASK_STK_SIZE];
OS_STK Task4Stk[APP_TASK_STK_SIZE];
OS_STK Task5Stk[APP_TASK_STK_SIZE];

// ---------------------------------------------------------------------------
// Screen

// Writes one full 80-column row: `text` starting at column `col`, blanks
// everywhere else.
void DispRow(INT8U row, unsigned col, const char *text) {
    char s[81];
    std::snprintf(s, sizeof s, "%*s%-*s", static_cast<int>(col), "", static_cast<int>(80u - col),
                  text);
    PC_DispStr(0, row, s, kColourScreen);
}

void TaskStartDispInit() {
    char s[81];
    std::snprintf(s, sizeof s, "%26s%s%26s", "", "Orvalk, The Real-Time Kernel", "");
    PC_DispStr(0, 0, s, kColourTitle);
    DispRow(1, 4, "Orvalk 2.84 pre-emptive kernel - Linux port 3.20: tasks as Linux threads");
    DispRow(2, 0, "");
    DispRow(3, 36, "EXAMPLE #3");
    for (INT8U row = 4; row <= 8; ++row) {
        DispRow(row, 0, "");
    }
    DispRow(9, 0, "Task Name         Counter  Exec.Time(uS)   Tot.Exec.Time(uS)  %Tot.");
    DispRow(10, 0, "----------------- -------  -------------   -----------------  -----");
    for (INT8U row = 11; row <= 21; ++row) {
        DispRow(row, 0, "");
    }
    DispRow(22, 0, "#Tasks          :        CPU Usage:     %");
    DispRow(23, 0, "#Task switch/sec:");
    DispRow(24, 28, "<-PRESS 'ESC' TO QUIT->");
}

void TaskStartDisp() {
    char s[80];
    std::snprintf(s, sizeof s, "%5d", static_cast<int>(OSTaskCtr));
    PC_DispStr(18, 22, s, kColourField);
    std::snprintf(s, sizeof s, "%3d", static_cast<int>(OSCPUUsage));
    PC_DispStr(36, 22, s, kColourField);
    std::snprintf(s, sizeof s, "%5u", static_cast<unsigned>(OSCtxSwCtr));
    PC_DispStr(18, 23, s, kColourField);
    const unsigned os = OSVersion();
    const unsigned port = OSPortVersion();
    std::snprintf(s, sizeof s, "Orvalk V%1u.%02u  LINUX V%1u.%02u", os / 100u, os % 100u,
                  port / 100u, port % 100u);
    PC_DispStr(52, 23, s, kColourField);
}

void DispTaskStat(INT8U id) {
    char s[80];
    task_stats::formatRow(s, TaskUserData[id]);
    PC_DispStr(0, static_cast<INT8U>(id + 11u), s, kColourScreen);
}

// ---------------------------------------------------------------------------
// Tasks

void TaskClk(void *pdata) {
    (void)pdata;
    char s[40];
    for (;;) {
        PC_GetDateTime(s);
        PC_DispStr(58, 22, s, kColourField);
        OSTimeDlyHMSM(0, 0, 0, 500);
    }
}

// The receiver: shows each message it gets, at most one per 100 ms.
void Task1(void *pdata) {
    (void)pdata;
    INT8U err;
    for (;;) {
        const char *msg = static_cast<const char *>(OSQPend(MsgQueue, 0, &err));
        if (msg != nullptr) { // a pend without timeout always brings one; never print null
            PC_DispStr(70, 13, msg, kColourField);
        }
        OSTimeDlyHMSM(0, 0, 0, 100);
    }
}

// A sender posts the address of its own buffer, written once before the first
// post and never again, so the receiver can read it without a copy or a lock.
[[noreturn]] void Sender(const char *text) {
    char msg[20];
    std::strcpy(msg, text);
    for (;;) {
        OSQPost(MsgQueue, msg);
        OSTimeDlyHMSM(0, 0, 0, 500);
    }
}

void Task2(void *pdata) {
    (void)pdata;
    Sender("Task 2");
}

void Task3(void *pdata) {
    (void)pdata;
    Sender("Task 3");
}

void Task4(void *pdata) {
    (void)pdata;
    Sender("Task 4");
}

// Exists only to be scheduled and measured.
void Task5(void *pdata) {
    (void)pdata;
    for (;;) {
        OSTimeDlyHMSM(0, 0, 0, 100);
    }
}

struct TaskSpec {
    OS_TASK_FN fn;
    const char *name;
    INT8U prio;
    OS_STK *stk;
};

// Ids 1 to 6, in creation order. All below the start task's priority 10, so
// none runs before the start task first waits.
const TaskSpec kTasks[] = {
    {TaskClk, "Clock Task", 11, TaskClkStk},  {Task1, "MsgQ Rx Task", 12, Task1Stk},
    {Task2, "MsgQ Tx Task #2", 13, Task2Stk}, {Task3, "MsgQ Tx Task #3", 14, Task3Stk},
    {Task4, "MsgQ Tx Task #4", 15, Task4Stk}, {Task5, "TimeDlyTask", 16, Task5Stk},
};

// The kernel's name of a task: what a recorded run names its lane with.
void NameTask(INT8U prio, const char *name) {
    INT8U buf[OS_TASK_NAME_SIZE];
    std::strncpy(reinterpret_cast<char *>(buf), name, sizeof buf - 1u);
    buf[sizeof buf - 1u] = 0u;
    INT8U err = OS_ERR_NONE;
    OSTaskNameSet(prio, buf, &err);
}

void TaskStartCreateTasks() {
    INT16U id = 1;
    for (const TaskSpec &t : kTasks) {
        std::strcpy(TaskUserData[id].TaskName, t.name);
        OSTaskCreateExt(t.fn, nullptr, &t.stk[kTop], t.prio, id, &t.stk[0], APP_TASK_STK_SIZE,
                        &TaskUserData[id], OS_TASK_OPT_NONE);
        NameTask(t.prio, t.name);
        ++id;
    }
}

void TaskStart(void *pdata) {
    (void)pdata;
    TaskStartDispInit();
    OSStatInit();
    MsgQueue = OSQCreate(&MsgQueueTbl[0], APP_MSG_QUEUE_SIZE);
    TaskStartCreateTasks();
    for (;;) {
        TaskStartDisp();
        INT16S key;
        // One key per poll; anything but Escape is read and dropped.
        if (PC_GetKey(&key) && key == kKeyEscape) {
            std::exit(0);
        }
        OSCtxSwCtr = 0; // the next refresh shows the switches of one second
        OSTimeDly(OS_TICKS_PER_SEC);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Hooks

extern "C" void OSTaskStatHook(void) {
    task_stats::statCycle(
        TaskUserData, APP_N_TASKS, [](INT8U id) { DispTaskStat(id); },
        [](INT8U id, INT8U pct) {
            char s[80];
            task_stats::formatShare(s, pct);
            PC_DispStr(62, static_cast<INT8U>(id + 11u), s, kColourScreen);
        });
}

// Runs in the port's schedule thread before the current task changes: the
// time since the previous switch belongs to OSTCBCur. Tasks without a record
// (idle, statistics) are measured all the same and charged nothing.
extern "C" void OSTaskSwHook(void) {
    const INT32U time = PC_ElapsedStop(0);
    PC_ElapsedStart(0);
    if (OSTCBCur == nullptr) {
        return;
    }
    auto *puser = static_cast<TASK_USER_DATA *>(OSTCBCur->OSTCBExtPtr);
    if (puser != nullptr) {
        task_stats::charge(*puser, time);
    }
}

// Each pass of the idle loop sleeps, so that an idle system leaves the host's
// processor alone.
extern "C" void OSTaskIdleHook(void) {
    struct timespec ts = {0, 10000000};
    nanosleep(&ts, nullptr);
}

extern "C" void OSInitHookEnd(void) {}
extern "C" void OSTimeTickHook(void) {}
extern "C" void OSTaskCreateHook(OS_TCB *ptcb) { (void)ptcb; }
extern "C" void OSTaskDelHook(OS_TCB *pTcb) { (void)pTcb; }

int main() {
    PC_DispClrScr(1);
    OSInit();
    PC_ElapsedInit();
    std::strcpy(TaskUserData[0].TaskName, "StartTask");
    OSTaskCreateExt(TaskStart, nullptr, &TaskStartStk[kTop], 10, 0, &TaskStartStk[0],
                    APP_TASK_STK_SIZE, &TaskUserData[0], OS_TASK_OPT_NONE);
    NameTask(10, "StartTask");
    OSStart();
    return 0;
}
