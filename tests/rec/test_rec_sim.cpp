// The recorder on the simulation port: the exact records of a fixed
// scenario, the file they become (checked by check_trace.py), the records of
// every kind of object, and the recorder's own rules: off unless armed,
// armed only before OSStart, stop-when-full, a lane per priority across a
// task's deletion and re-creation.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvalk_test.h"
#include "os_rec.h"

using namespace orvalk_test;

namespace {

std::vector<OS_REC> records() {
    std::vector<OS_REC> out;
    for (INT32U i = 0u; i < OSRecCount(); ++i) {
        OS_REC r{};
        if (OSRecGet(i, &r) != 0u) {
            out.push_back(r);
        }
    }
    return out;
}

// Appends item to a comma-separated list. Built by appending: a list made
// as "," + item + ... warns (-Wrestrict, GCC 12) in an optimised build.
void add_item(std::string &list, const std::string &item) {
    if (!list.empty()) {
        list += ',';
    }
    list += item;
}

// Records of one kind set, as "kind:prio" strings, for the shorter checks.
std::string kinds_of(const std::vector<OS_REC> &rs, std::initializer_list<unsigned> keep) {
    std::string out;
    for (const OS_REC &r : rs) {
        for (unsigned k : keep) {
            if (r.kind == k) {
                add_item(out, std::to_string(r.kind) + ":" + std::to_string(r.prio));
            }
        }
    }
    return out;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class RecTest : public KernelTest {
  protected:
    void SetUp() override {
        KernelTest::SetUp();
        path_ = testing::TempDir() + "orvalk_rec_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
    }
    void TearDown() override {
        (void)OSRecFlush(); // a test that failed half-way leaves nothing armed
        std::remove(path_.c_str());
        KernelTest::TearDown();
    }
    // Arms the recorder and begins a fresh run, so that the system tasks'
    // creation is recorded too.
    void arm(INT32U capacity = 4096u) {
        OSInit(); // a test may arm a second run
        ASSERT_EQ(OSRecStart(path_.c_str(), capacity), OS_REC_ERR_NONE);
        OSInit();
    }
    // Writes the file and runs the checker on it; "" when it passes.
    std::string flush_and_check(const std::string &args) {
        if (OSRecFlush() == 0u) {
            return "the file was not written";
        }
        const std::string cmd = std::string(ORVALK_PYTHON) + " " + ORVALK_CHECK_TRACE + " " +
                                path_ + " " + args + " > " + path_ + ".out 2>&1";
        const int rc = std::system(cmd.c_str());
        const std::string out = slurp(path_ + ".out");
        std::remove((path_ + ".out").c_str());
        return rc == 0 ? "" : out;
    }
    std::string path_;
};

// ---- The scenario ----------------------------------------------------------
// Sensor (10) waits for a semaphore that an interrupt on line 3 posts, then
// posts a sample to a queue. Filter (11) and Logger (12) both wait on that
// queue; Filter, the higher, takes the sample and delays a tick; Logger's
// wait of 2 ticks times out.

OS_EVENT *g_sem;
OS_EVENT *g_q;
void *g_slots[4];
int g_sample = 7;

void scenario() {
    INT8U err = 0u;
    g_sem = OSSemCreate(0u);
    g_q = OSQCreate(g_slots, 4u);
    OSEventNameSet(g_sem, Text("IrqSem").data(), &err);
    OSEventNameSet(g_q, Text("Samples").data(), &err);
    spawn(10, [] {
        INT8U e = 0u;
        OSSemPend(g_sem, 0u, &e);
        OSQPost(g_q, &g_sample);
        park();
    });
    spawn(11, [] {
        INT8U e = 0u;
        (void)OSQPend(g_q, 0u, &e);
        OSTimeDly(1u);
        park();
    });
    spawn(12, [] {
        INT8U e = 0u;
        (void)OSQPend(g_q, 2u, &e);
        park();
    });
    OSTaskNameSet(10, Text("Sensor").data(), &err);
    OSTaskNameSet(11, Text("Filter").data(), &err);
    OSTaskNameSet(12, Text("Logger").data(), &err);
    OSStart();
    OSSimInterruptLine(
        3u, [](void *) { (void)OSSemPost(g_sem); }, nullptr);
    OSSimTicks(2u);
}

constexpr unsigned kAny = 0xffffffffu;
constexpr unsigned ISR = OS_REC_BY_ISR;
constexpr unsigned MAIN = OS_REC_BY_MAIN;
constexpr unsigned SEM = OS_EVENT_TYPE_SEM;
constexpr unsigned Q = OS_EVENT_TYPE_Q;

struct Expected {
    unsigned tick; // the virtual clock's tick period the record falls in
    unsigned kind;
    unsigned prio;
    unsigned prio2; // incoming task, line's nesting, or who made the call
    unsigned obj;
    const char *name;
    unsigned err;
    unsigned value; // kAny: not checked
};

// clang-format off
const Expected kScenario[] = {
    // OSInit: the idle and statistics tasks, then the application's three.
    {0, OS_REC_CREATE, 63, MAIN, 0, "?", 0, kAny},
    {0, OS_REC_CREATE, 62, MAIN, 0, "?", 0, kAny},
    {0, OS_REC_CREATE, 10, MAIN, 0, "?", 0, kAny},
    {0, OS_REC_CREATE, 11, MAIN, 0, "?", 0, kAny},
    {0, OS_REC_CREATE, 12, MAIN, 0, "?", 0, kAny},
    // OSStart: each task runs until it waits; value = timeout, or the
    // incoming task's switch count.
    {0, OS_REC_START, 10, 10, 0, "", 0, 0},
    {0, OS_REC_PEND, 10, 10, SEM, "IrqSem", 0, 0},
    {0, OS_REC_SWITCH, 10, 11, 0, "", 0, 1},
    {0, OS_REC_PEND, 11, 11, Q, "Samples", 0, 0},
    {0, OS_REC_SWITCH, 11, 12, 0, "", 0, 1},
    {0, OS_REC_PEND, 12, 12, Q, "Samples", 0, 2},
    {0, OS_REC_SWITCH, 12, 62, 0, "", 0, 1},
    {0, OS_REC_DELAY, 62, 62, 0, "", 0, OS_TICKS_PER_SEC / 5u},
    {0, OS_REC_SWITCH, 62, 63, 0, "", 0, 1},
    // The interrupt on line 3 posts the semaphore: Sensor runs when it
    // exits, posts the sample straight to Filter, suspends itself.
    {0, OS_REC_INT_ENTER, 63, 0, 0, "", 0, 1},
    {0, OS_REC_READY, 10, ISR, SEM, "IrqSem", 0, 0},
    {0, OS_REC_INT_EXIT, 63, 0, 0, "", 0, 1},
    {0, OS_REC_SWITCH, 63, 10, 0, "", 0, 1},
    {0, OS_REC_PEND_END, 10, 10, SEM, "IrqSem", OS_ERR_NONE, kAny},
    {0, OS_REC_READY, 11, 10, Q, "Samples", 0, 0},
    {0, OS_REC_SUSPEND, 10, 10, 0, "", 0, kAny},
    {0, OS_REC_SWITCH, 10, 11, 0, "", 0, 2},
    {0, OS_REC_PEND_END, 11, 11, Q, "Samples", OS_ERR_NONE, kAny},
    {0, OS_REC_DELAY, 11, 11, 0, "", 0, 1},
    {0, OS_REC_SWITCH, 11, 63, 0, "", 0, 2},
    // Tick 1 ends Filter's delay.
    {1, OS_REC_INT_ENTER, 63, 0, 0, "", 0, 1},
    {1, OS_REC_TICK, 63, ISR, 0, "", 0, 1},
    {1, OS_REC_WAKE, 11, ISR, 0, "", 0, kAny},
    {1, OS_REC_INT_EXIT, 63, 0, 0, "", 0, 1},
    {1, OS_REC_SWITCH, 63, 11, 0, "", 0, 3},
    {1, OS_REC_SUSPEND, 11, 11, 0, "", 0, kAny},
    {1, OS_REC_SWITCH, 11, 63, 0, "", 0, 3},
    // Tick 2 times Logger's wait out.
    {2, OS_REC_INT_ENTER, 63, 0, 0, "", 0, 1},
    {2, OS_REC_TICK, 63, ISR, 0, "", 0, 2},
    {2, OS_REC_TIMEOUT, 12, ISR, Q, "Samples", OS_ERR_TIMEOUT, kAny},
    {2, OS_REC_INT_EXIT, 63, 0, 0, "", 0, 1},
    {2, OS_REC_SWITCH, 63, 12, 0, "", 0, 2},
    {2, OS_REC_PEND_END, 12, 12, Q, "Samples", OS_ERR_TIMEOUT, kAny},
    {2, OS_REC_SUSPEND, 12, 12, 0, "", 0, kAny},
    {2, OS_REC_SWITCH, 12, 63, 0, "", 0, 4},
};
// clang-format on

TEST_F(RecTest, ScenarioGivesExactlyTheExpectedRecords) {
    arm();
    scenario();
    const std::vector<OS_REC> rs = records();
    constexpr size_t n = sizeof kScenario / sizeof kScenario[0];
    ASSERT_EQ(rs.size(), n);
    constexpr INT64U kTickNs = 1000000000u / OS_TICKS_PER_SEC;
    for (size_t i = 0; i < n; ++i) {
        const Expected &e = kScenario[i];
        const OS_REC &r = rs[i];
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(r.kind, e.kind);
        EXPECT_EQ(r.prio, e.prio);
        EXPECT_EQ(r.obj_kind, e.obj);
        EXPECT_EQ(r.err, e.err);
        EXPECT_EQ(str(r.name), e.name);
        if (e.kind == OS_REC_INT_ENTER || e.kind == OS_REC_INT_EXIT) {
            EXPECT_EQ(r.line, e.tick == 0u ? 3u : 0u);
        } else {
            EXPECT_EQ(r.prio2, e.prio2);
        }
        if (e.value != kAny) {
            EXPECT_EQ(r.value, e.value);
        }
        EXPECT_EQ(r.ts / kTickNs, e.tick);
        if (i > 0) {
            EXPECT_GE(r.ts, rs[i - 1].ts) << "the clock ran backwards";
        }
    }
}

TEST_F(RecTest, ScenarioFileHasOneSliceAfterAnotherAndEverySwitchTheKernelCounted) {
    arm();
    scenario();
    const INT32U counted = OSCtxSwCtr;
    ASSERT_EQ(counted, 11u);
    EXPECT_EQ(flush_and_check("--switches " + std::to_string(counted) +
                              " --lanes Sensor,Filter,Logger," + "'Orvalk Idle','Orvalk Stat'"),
              "");
    // The arguments the viewer shows with the instant events.
    const std::string json = slurp(path_);
    for (const char *s :
         {R"("name":"timeout")", R"("object":"Samples","kind":"queue")",
          R"j("task":"Logger (12)")j", R"("by":"interrupt")", R"("err":10)", R"("name":"IRQ 3")",
          R"j("name":"IRQ 0 (tick)")j", R"j("interrupted":"Orvalk Idle (63)")j",
          R"("buffer":"stop-when-full")"}) {
        EXPECT_NE(json.find(s), std::string::npos) << s;
    }
}

// ---- Every kind of object -----------------------------------------------------

struct ObjectCase {
    const char *what;
    unsigned obj;
    void (*make)();               // creates and names the object
    void (*pend)(INT16U timeout); // from a task
    void (*post)();               // from the host
};

OS_EVENT *g_ev;
OS_FLAG_GRP *g_grp;
void *g_qslot[2];
int g_msg = 1;

void name_ev(const char *n) {
    INT8U err = 0u;
    OSEventNameSet(g_ev, Text(n).data(), &err);
}

// Names that need escaping in JSON: a quote, a backslash, a byte above 127.
const ObjectCase kObjects[] = {
    {"semaphore", OS_EVENT_TYPE_SEM,
     [] {
         g_ev = OSSemCreate(0u);
         name_ev("s\"em");
     },
     [](INT16U t) {
         INT8U e;
         OSSemPend(g_ev, t, &e);
     },
     [] { (void)OSSemPost(g_ev); }},
    {"mailbox", OS_EVENT_TYPE_MBOX,
     [] {
         g_ev = OSMboxCreate(nullptr);
         name_ev("mb\\x");
     },
     [](INT16U t) {
         INT8U e;
         (void)OSMboxPend(g_ev, t, &e);
     },
     [] { (void)OSMboxPost(g_ev, &g_msg); }},
    {"queue", OS_EVENT_TYPE_Q,
     [] {
         g_ev = OSQCreate(g_qslot, 2u);
         name_ev("q\xe9");
     },
     [](INT16U t) {
         INT8U e;
         (void)OSQPend(g_ev, t, &e);
     },
     [] { (void)OSQPost(g_ev, &g_msg); }},
    // A task at 8 owns the mutex. Task 10's first wait ends when 8 gives it
    // up; 8 then waits for it again (raising 10 to the mutex's priority 5, in
    // its own lane still) and holds it from the moment 10 gives it back, so
    // that 10's second wait times out.
    {"mutex", OS_EVENT_TYPE_MUTEX,
     [] {
         INT8U e;
         g_ev = OSMutexCreate(5u, &e);
         name_ev("mtx");
         spawn(8, [] {
             INT8U e2;
             OSMutexPend(g_ev, 0u, &e2);
             OSTaskSuspend(OS_PRIO_SELF);
             (void)OSMutexPost(g_ev);
             OSMutexPend(g_ev, 0u, &e2);
             park();
         });
     },
     [](INT16U t) {
         INT8U e;
         OSMutexPend(g_ev, t, &e);
         if (e == OS_ERR_NONE) {
             (void)OSMutexPost(g_ev);
         }
     },
     [] { (void)OSTaskResume(8u); }},
    {"flags", OS_REC_OBJ_FLAG,
     [] {
         INT8U e;
         g_grp = OSFlagCreate(0u, &e);
         OSFlagNameSet(g_grp, Text("fl\"ag").data(), &e);
     },
     [](INT16U t) {
         INT8U e;
         (void)OSFlagPend(g_grp, 1u, OS_FLAG_WAIT_SET_ALL + OS_FLAG_CONSUME, t, &e);
     },
     [] {
         INT8U e;
         (void)OSFlagPost(g_grp, 1u, OS_FLAG_SET, &e);
     }},
};

static_assert(OS_REC_OBJ_FLAG == OS_EVENT_TYPE_FLAG);

TEST_F(RecTest, EveryObjectKindRecordsItsPendPostAndTimeout) {
    for (const ObjectCase &c : kObjects) {
        SCOPED_TRACE(c.what);
        arm();
        static const ObjectCase *cur;
        cur = &c;
        c.make();
        // Task 10 waits twice: once posted, once timed out after 3 ticks.
        spawn(10, [] {
            cur->pend(0u);
            cur->pend(3u);
            park();
        });
        const INT8U task10 = static_cast<INT8U>(OSTCBPrioTbl[10] - &OSTCBTbl[0]);
        OSStart();
        c.post();
        OSSimTicks(3u);
        const std::vector<OS_REC> rs = records();
        std::string seen;
        for (const OS_REC &r : rs) {
            if (r.task == task10 && r.obj_kind == c.obj) {
                add_item(seen, std::to_string(r.kind) + "/" + std::to_string(r.err));
            }
        }
        const std::string want =
            std::to_string(OS_REC_PEND) + "/0," + std::to_string(OS_REC_READY) + "/0," +
            std::to_string(OS_REC_PEND_END) + "/0," + std::to_string(OS_REC_PEND) + "/0," +
            std::to_string(OS_REC_TIMEOUT) + "/10," + std::to_string(OS_REC_PEND_END) + "/10";
        EXPECT_EQ(seen, want);
        EXPECT_EQ(flush_and_check("--switches " + std::to_string(OSCtxSwCtr)), "");
        EXPECT_NE(slurp(path_).find(std::string("\"kind\":\"") + c.what + "\""), std::string::npos);
    }
}

// An interrupt on line 3 raised inside the handler of line 2: the records
// give each line's entry and exit with the nesting, the file two interrupt
// slices, the inner one inside the outer one, each in its own lane.
TEST_F(RecTest, NestedInterruptsNestInTheirRecordsAndSlices) {
    arm();
    spawn(10, [] { park(); });
    OSStart();
    OSSimInterruptLine(
        2u,
        [](void *) {
            (void)OSTimeGet(); // a critical section each: the virtual clock moves on
            OSSimInterruptLine(
                3u, [](void *) { (void)OSTimeGet(); }, nullptr);
            (void)OSTimeGet();
        },
        nullptr);
    std::string seen;
    for (const OS_REC &r : records()) {
        if (r.kind == OS_REC_INT_ENTER || r.kind == OS_REC_INT_EXIT) {
            add_item(seen, std::string(r.kind == OS_REC_INT_ENTER ? "in" : "out") +
                               std::to_string(r.line) + "/" + std::to_string(r.value));
        }
    }
    EXPECT_EQ(seen, "in2/1,in3/2,out3/2,out2/1");
    EXPECT_EQ(flush_and_check("--switches " + std::to_string(OSCtxSwCtr)), "");
    const std::string json = slurp(path_);
    EXPECT_NE(json.find(R"("line":2,"nesting":1)"), std::string::npos);
    EXPECT_NE(json.find(R"("line":3,"nesting":2)"), std::string::npos);
}

// ---- The recorder's rules ---------------------------------------------------------

TEST_F(RecTest, OffUnlessArmedAndNothingIsRecorded) {
    ASSERT_EQ(OSRecOn, 0u);
    scenario();
    EXPECT_EQ(OSRecCount(), 0u);
    EXPECT_EQ(OSRecFlush(), 0u);
    EXPECT_NE(access(path_.c_str(), F_OK), 0) << "a file was written";
}

TEST_F(RecTest, StartRefusesWhatItCannotRecordAndChangesNothing) {
    const std::string long_path(OS_REC_PATH_SIZE, 'x');
    struct Case {
        const char *what;
        const char *path;
        INT32U cap;
        INT8U want;
    } cases[] = {
        {"null path", nullptr, 16u, OS_REC_ERR_PATH},
        {"empty path", "", 16u, OS_REC_ERR_PATH},
        {"path too long", long_path.c_str(), 16u, OS_REC_ERR_PATH},
        {"no slots", path_.c_str(), 0u, OS_REC_ERR_CAPACITY},
        {"more slots than the buffer", path_.c_str(), OS_REC_MAX_RECORDS + 1u, OS_REC_ERR_CAPACITY},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(OSRecStart(c.path, c.cap), c.want) << c.what;
        EXPECT_EQ(OSRecOn, 0u) << c.what;
    }
    // One character shorter than the limit fits.
    const std::string fits =
        testing::TempDir() + std::string(OS_REC_PATH_SIZE - 1u - testing::TempDir().size(), 'y');
    EXPECT_EQ(OSRecStart(fits.c_str(), 16u), OS_REC_ERR_NONE);
    EXPECT_EQ(OSRecFlush(), 1u);
    std::remove(fits.c_str());

    spawn(10, [] { park(); });
    OSStart();
    EXPECT_EQ(OSRecStart(path_.c_str(), 16u), OS_REC_ERR_RUNNING);
    EXPECT_EQ(OSRecOn, 0u);
}

TEST_F(RecTest, FullBufferStopsRecordingAndTheFileSaysWhatWasLost) {
    arm(12u);
    scenario();
    EXPECT_EQ(OSRecCount(), 12u);
    EXPECT_EQ(OSRecDropped(), sizeof kScenario / sizeof kScenario[0] - 12u);
    // The first 12 records are those of the scenario's start.
    const std::vector<OS_REC> rs = records();
    ASSERT_EQ(rs.size(), 12u);
    for (size_t i = 0; i < rs.size(); ++i) {
        EXPECT_EQ(rs[i].kind, kScenario[i].kind) << i;
    }
    // The slices end at the last record; the kernel's counts are taken as they
    // stood then, so the comparison still holds.
    EXPECT_EQ(flush_and_check("--allow-dropped --switches 3"), "");
    EXPECT_NE(slurp(path_).find("\"dropped\":28"), std::string::npos);
}

TEST_F(RecTest, AnEnvironmentVariableArmsTheRecorderAtOSInit) {
    ASSERT_EQ(setenv("ORVALK_RECORD", path_.c_str(), 1), 0);
    ASSERT_EQ(setenv("ORVALK_RECORD_CAPACITY", "64", 1), 0);
    OSInit();
    unsetenv("ORVALK_RECORD");
    unsetenv("ORVALK_RECORD_CAPACITY");
    EXPECT_EQ(OSRecOn, 1u);
    scenario();
    EXPECT_EQ(OSRecCount(), 40u);
    EXPECT_EQ(flush_and_check("--switches 11"), "");
    EXPECT_NE(slurp(path_).find("\"capacity\":64"), std::string::npos);
    // A second flush writes nothing more and says so.
    EXPECT_EQ(OSRecFlush(), 0u);
}

TEST_F(RecTest, AFileThatCannotBeWrittenIsSaidSoOnce) {
    const std::string bad = testing::TempDir() + "no-such-dir/run.json";
    ASSERT_EQ(OSRecStart(bad.c_str(), 64u), OS_REC_ERR_NONE);
    scenario();
    testing::internal::CaptureStderr();
    EXPECT_EQ(OSRecFlush(), 0u);
    EXPECT_EQ(OSRecFlush(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvalk recorder: cannot write " + bad + "\n");
    EXPECT_EQ(OSRecOn, 0u);
}

TEST_F(RecTest, ANewRunWritesTheRecordingOfTheOneBefore) {
    arm();
    scenario();
    std::remove(path_.c_str());
    OSInit(); // the next test run of the same program begins
    EXPECT_EQ(OSRecOn, 0u);
    EXPECT_EQ(access(path_.c_str(), F_OK), 0) << "the finished run's file was not written";
}

TEST_F(RecTest, ARecreatedTaskKeepsItsLaneAndItsSwitchesAddUp) {
    arm();
    INT8U err = 0u;
    spawn(10, [] {
        OSTimeDly(1u);
        OSTimeDly(1u);
    }); // returns: deletes itself
    OSTaskNameSet(10, Text("First").data(), &err);
    OSStart();
    OSSimTicks(2u);
    spawn(10, [] {
        OSTimeDly(1u);
        park();
    });
    OSTaskNameSet(10, Text("Second").data(), &err);
    OSSimTicks(1u);
    EXPECT_EQ(kinds_of(records(), {OS_REC_CREATE, OS_REC_DELETE}), "14:63,14:62,14:10,15:10,14:10");
    EXPECT_EQ(flush_and_check("--switches " + std::to_string(OSCtxSwCtr) + " --lanes Second"), "");
    // The deletion record keeps the first task's name.
    EXPECT_NE(slurp(path_).find(R"("name":"delete","s":"t","cat":"kernel")"), std::string::npos);
}

TEST_F(RecTest, TheStatisticsTaskRecordsProcessorUsage) {
    arm();
    static INT8U usage_seen = 255u;
    spawn(10, [] {
        OSStatInit();
        for (;;) {
            OSTimeDly(OS_TICKS_PER_SEC / 10u);
            usage_seen = OSCPUUsage;
        }
    });
    OSStart();
    OSSimTicks(OS_TICKS_PER_SEC);
    std::vector<INT32U> cpu;
    for (const OS_REC &r : records()) {
        if (r.kind == OS_REC_CPU) {
            EXPECT_EQ(r.prio, OS_TASK_STAT_PRIO);
            cpu.push_back(r.value);
        }
    }
    ASSERT_GE(cpu.size(), 5u) << "the statistics task runs every 100 ms";
    EXPECT_EQ(cpu.back(), usage_seen);
    EXPECT_EQ(flush_and_check("--switches " + std::to_string(OSCtxSwCtr)), "");
    EXPECT_NE(slurp(path_).find(R"("ph":"C","pid":1,"tid":0,"name":"CPU usage")"),
              std::string::npos);
}

} // namespace
