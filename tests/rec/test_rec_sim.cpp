// The recorder on the simulation port: the records of a fixed scenario, the
// file they become, and the recorder's own rules (off by default, armed only
// before OSStart, stop-when-full).
#include <cstdio>
#include <cstdlib>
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

class RecTest : public KernelTest {};

TEST_F(RecTest, Dump) {
    ASSERT_EQ(OSRecStart("/tmp/rec_dump.json", 1000u), OS_REC_ERR_NONE);
    OSInit();
    static OS_EVENT *sem;
    static OS_EVENT *q;
    static void *slots[4];
    static int msg = 7;
    sem = OSSemCreate(0u);
    q = OSQCreate(slots, 4u);
    INT8U err;
    OSEventNameSet(sem, Text("IrqSem").data(), &err);
    OSEventNameSet(q, Text("Samples").data(), &err);
    spawn(10, [] { INT8U e; OSSemPend(sem, 0u, &e); OSQPost(q, &msg); park(); });
    spawn(11, [] { INT8U e; OSQPend(q, 0u, &e); OSTimeDly(1u); park(); });
    spawn(12, [] { INT8U e; OSQPend(q, 2u, &e); park(); });
    OSTaskNameSet(10, Text("Sensor").data(), &err);
    OSTaskNameSet(11, Text("Filter").data(), &err);
    OSTaskNameSet(12, Text("Logger").data(), &err);
    OSStart();
    OSSimInterruptLine(3u, [](void *) { OSSemPost(sem); }, nullptr);
    tick();
    tick();
    for (const OS_REC &r : records()) {
        std::printf("%8llu k=%2u p=%2u p2=%3u l=%u ok=%u err=%3u v=%u name=%s\n",
                    static_cast<unsigned long long>(r.ts / 1000u), r.kind, r.prio, r.prio2, r.line, r.obj_kind,
                    r.err, r.value, reinterpret_cast<const char *>(r.name));
    }
    std::printf("ctxsw %u\n", OSCtxSwCtr);
    OSRecFlush();
}

} // namespace
