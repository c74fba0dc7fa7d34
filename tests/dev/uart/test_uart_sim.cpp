// The UART driver (dev/uart.h) on the simulation port: the test is the
// device, feeding bytes at ticks and reading what the application sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>
#include <string>

#include "orvalk_test.h"
#include "os_rec.h"
#include "uart_sim.h"

using namespace orvalk_test;

namespace {

constexpr INT8U kUnset = 0xEEu;

// One UART on line 3 with a ring of kRing bytes and a 1 KiB transmit log.
class UartSim : public KernelTest {
  protected:
    static constexpr INT32U kRing = 8u;
    void SetUp() override {
        KernelTest::SetUp();
        u_ = OS_UART{};
        ASSERT_EQ(OSUartSimOpen(&u_, &dev_, 3u, ring_, kRing, log_, sizeof log_), OS_ERR_NONE);
    }
    void TearDown() override {
        (void)OSUartSimClose(&dev_);
        KernelTest::TearDown();
    }
    void receive(const std::string &s) { OSUartSimReceive(&dev_, s.data(), static_cast<INT32U>(s.size())); }
    std::string sent() const { return std::string(reinterpret_cast<const char *>(log_), dev_.tx_len); }
    // A read of up to n bytes as a task would make it: "<bytes>/<err>@<tick>".
    std::string read_note(INT32U n, INT16U timeout) {
        char buf[64] = {};
        INT8U err = kUnset;
        const INT32U got = OSUartRead(&u_, buf, n, timeout, &err);
        return std::string(buf, got) + "/" + std::to_string(err) + "@" + std::to_string(OSTimeGet());
    }

    OS_UART u_{};
    OS_UART_SIM dev_{};
    INT8U ring_[kRing]{};
    INT8U log_[1024]{};
};

TEST_F(UartSim, ReadReturnsWhatCameAndTimesOutWhenNothingCame) {
    static const INT8U hello[] = {'h', 'i'};
    const OS_UART_SIM_RX sched[] = {{3u, hello, 2u}};
    OSUartSimSchedule(&dev_, sched, 1u);
    spawn(10, [&] {
        note(read_note(sizeof ring_, 10u)); // waits: "hi" comes at tick 3
        note(read_note(sizeof ring_, 5u));  // nothing more: times out at 3 + 5
        park();
    });
    OSStart();
    OSUartSimTicks(&dev_, 9u);
    EXPECT_EQ(run_log(), "hi/0@3,/10@8");
}

TEST_F(UartSim, ReadTakesWhatTheRingHoldsWithoutWaiting) {
    spawn(10, [&] {
        OSTimeDly(2);             // bytes arrive meanwhile
        note(read_note(3u, 1u));  // three of the five, at once
        note(read_note(16u, 1u)); // the other two, at once
        park();
    });
    OSStart();
    receive("abcde");
    OSUartSimTicks(&dev_, 2u);
    EXPECT_EQ(run_log(), "abc/0@2,de/0@2");
}

TEST_F(UartSim, OverrunIsCountedAndKeepsTheOldBytes) {
    OSStart();
    receive("ABCDEFGHIJKLMNOPQRST"); // 20 bytes into a ring of 8, nobody reading
    EXPECT_EQ(OSUartRxAvail(&u_), 8u);
    EXPECT_EQ(OSUartOverruns(&u_), 12u);
    spawn(10, [&] {
        note(read_note(16u, 1u));
        park();
    });
    receive("xy"); // room again: these are stored
    spawn(11, [&] {
        note(read_note(16u, 1u));
        park();
    });
    EXPECT_EQ(run_log(), "ABCDEFGH/0@0,xy/0@0");
    EXPECT_EQ(OSUartOverruns(&u_), 12u);
}

// What a device with flow control reads: the ring's free space, after
// each interrupt and after each read.
TEST_F(UartSim, TheRingsFreeSpaceIsPublishedForFlowControl) {
    EXPECT_EQ(u_.rx_space, kRing);
    OSStart();
    receive("abcde");
    EXPECT_EQ(u_.rx_space, kRing - 5u);
    spawn(10, [&] {
        note(read_note(2u, 1u));
        note(std::to_string(u_.rx_space));
        note(read_note(8u, 1u));
        note(std::to_string(u_.rx_space));
        park();
    });
    EXPECT_EQ(run_log(), "ab/0@0,5,cde/0@0,8");
}

// The transmitter sends 40 bytes a step, so the writer finds the FIFO
// partly full each time: it may add only what room there is.
TEST_F(UartSim, WriteLargerThanTheFifoWaitsForRoomAndArrivesWhole) {
    std::string msg;
    for (int i = 0; i < 300; i++) {
        msg += static_cast<char>('a' + i % 26);
    }
    OSUartSimSetTxRate(&dev_, 40u);
    spawn(10, [&] {
        INT8U err = kUnset;
        const INT32U n = OSUartWrite(&u_, msg.data(), static_cast<INT32U>(msg.size()), 0u, &err);
        note("wrote " + std::to_string(n) + "/" + std::to_string(err) + "@" + std::to_string(OSTimeGet()));
        park();
    });
    OSStart();
    EXPECT_EQ(run_log(), "") << "the writer went on with 300 bytes in a FIFO of " << OS_UART_FIFO_SIZE;
    EXPECT_EQ(sent(), "");
    OSUartSimTicks(&dev_, 6u); // 64 + 6 x 40 >= 300: the last bytes go in at tick 6
    EXPECT_EQ(run_log(), "wrote 300/0@6");
    EXPECT_EQ(sent(), msg.substr(0, 6u * 40u));
    OSUartSimTicks(&dev_, 2u);
    EXPECT_EQ(sent(), msg);
}

TEST_F(UartSim, WriteToAStalledTransmitterTimesOutWithWhatWasTaken) {
    OSUartSimSetTxRate(&dev_, 0u);
    spawn(10, [&] {
        char buf[100] = {};
        INT8U err = kUnset;
        const INT32U n = OSUartWrite(&u_, buf, sizeof buf, 4u, &err);
        note(std::to_string(n) + "/" + std::to_string(err) + "@" + std::to_string(OSTimeGet()));
        park();
    });
    OSStart();
    OSUartSimTicks(&dev_, 5u);
    EXPECT_EQ(run_log(), "64/10@4");
}

TEST_F(UartSim, FlushWaitsUntilTheLastByteHasLeft) {
    OSUartSimSetTxRate(&dev_, 0u);
    spawn(10, [&] {
        INT8U err = kUnset;
        (void)OSUartWrite(&u_, "0123456789", 10u, 0u, &err);
        note("flush " + std::to_string(OSUartFlush(&u_, 0u)));
        note("flush " + std::to_string(OSUartFlush(&u_, 0u))); // nothing left: at once
        note("flush " + std::to_string(OSUartFlush(&u_, 2u)));
        INT8U e2 = kUnset;
        (void)OSUartWrite(&u_, "ab", 2u, 0u, &e2);
        const INT8U last = OSUartFlush(&u_, 2u);
        note("flush " + std::to_string(last) + "@" + std::to_string(OSTimeGet()));
        park();
    });
    OSStart();
    EXPECT_EQ(OSUartSimTransmit(&dev_, 6u), 6u);
    EXPECT_EQ(run_log(), "") << "flushed with 4 bytes still in the FIFO";
    EXPECT_EQ(OSUartSimTransmit(&dev_, 6u), 4u);
    EXPECT_EQ(run_log(), "flush 0,flush 0,flush 0");
    OSUartSimTicks(&dev_, 2u); // the transmitter is stalled: the second flush times out
    EXPECT_EQ(run_log(), "flush 0,flush 0,flush 0,flush 10@2");
    EXPECT_EQ(sent(), "0123456789");
}

// Two UARTs, each on a line of the test's choosing: the interrupts come on
// those lines (the recorder shows them), a taken line is refused.
TEST_F(UartSim, EachUartInterruptsOnItsOwnLine) {
    (void)OSUartSimClose(&dev_);
    const std::string path = testing::TempDir() + "uart_lines_" + std::to_string(getpid()) + ".json";
    OSInit();
    ASSERT_EQ(OSRecStart(path.c_str(), 4096u), OS_REC_ERR_NONE);
    OSInit();
    OS_UART a{}, b{}, c{};
    OS_UART_SIM da{}, db{}, dc{};
    INT8U ra[4], rb[4], rc[4];
    ASSERT_EQ(OSUartSimOpen(&a, &da, 5u, ra, 4u, nullptr, 0u), OS_ERR_NONE);
    ASSERT_EQ(OSUartSimOpen(&b, &db, 2u, rb, 4u, nullptr, 0u), OS_ERR_NONE);
    EXPECT_EQ(OSUartSimOpen(&c, &dc, 5u, rc, 4u, nullptr, 0u), OS_UART_ERR_LINE);
    EXPECT_EQ(OSUartSimOpen(&c, &dc, 0u, rc, 4u, nullptr, 0u), OS_UART_ERR_LINE);
    EXPECT_EQ(OSUartSimOpen(&c, &dc, 8u, rc, 4u, nullptr, 0u), OS_UART_ERR_LINE);
    EXPECT_EQ(c.open, 0u);
    OSStart();
    OSUartSimReceive(&da, "a", 1u);
    OSUartSimReceive(&db, "bb", 2u);
    OSUartSimReceive(&da, "a", 1u);
    std::string lines;
    for (INT32U i = 0u; i < OSRecCount(); i++) {
        OS_REC r;
        if (OSRecGet(i, &r) != 0u && r.kind == OS_REC_INT_ENTER) {
            lines += std::to_string(r.line);
        }
    }
    (void)OSRecFlush();
    std::remove(path.c_str());
    EXPECT_EQ(lines, "525");
    EXPECT_EQ(OSUartRxAvail(&a), 2u);
    EXPECT_EQ(OSUartRxAvail(&b), 2u);
    EXPECT_EQ(OSUartSimClose(&da), OS_ERR_NONE);
    EXPECT_EQ(OSUartSimClose(&db), OS_ERR_NONE);
}

// A task waiting in a read or a write when the UART is closed returns
// OS_UART_ERR_CLOSED, and so does every later call.
TEST_F(UartSim, CloseEndsTheWaitsAndRefusesWhatFollows) {
    OSUartSimSetTxRate(&dev_, 0u);
    spawn(10, [&] {
        note(read_note(4u, 0u));
        note(read_note(4u, 0u));
        park();
    });
    spawn(11, [&] {
        char buf[100] = {};
        INT8U err = kUnset;
        const INT32U n = OSUartWrite(&u_, buf, sizeof buf, 0u, &err);
        note("w" + std::to_string(n) + "/" + std::to_string(err));
        note("f" + std::to_string(OSUartFlush(&u_, 0u)));
        park();
    });
    OSStart();
    ASSERT_EQ(run_log(), "");
    EXPECT_EQ(OSUartSimClose(&dev_), OS_ERR_NONE);
    EXPECT_EQ(run_log(), "/201@0,/201@0,w64/201,f201");
    EXPECT_EQ(OSUartSimClose(&dev_), OS_UART_ERR_CLOSED);
}

// Bad input: a clear code and nothing changed.
TEST_F(UartSim, RefusedCallsChangeNothing) {
    OSStart();
    receive("ab");
    char buf[4];
    struct Case {
        const char *what;
        INT8U want;
        std::function<INT8U()> call;
    };
    const Case cases[] = {
        {"read null uart", OS_ERR_PDATA_NULL, [&] { INT8U e = kUnset; OSUartRead(nullptr, buf, 4u, 1u, &e); return e; }},
        {"read null buffer", OS_ERR_PDATA_NULL, [&] { INT8U e = kUnset; OSUartRead(&u_, nullptr, 4u, 1u, &e); return e; }},
        {"read of 0 bytes", OS_ERR_PDATA_NULL, [&] { INT8U e = kUnset; OSUartRead(&u_, buf, 0u, 1u, &e); return e; }},
        {"write null buffer", OS_ERR_PDATA_NULL, [&] { INT8U e = kUnset; OSUartWrite(&u_, nullptr, 4u, 1u, &e); return e; }},
        {"flush null", OS_ERR_PDATA_NULL, [&] { return OSUartFlush(nullptr, 1u); }},
        {"hook null", OS_ERR_PDATA_NULL, [&] { return OSUartSetRxHook(nullptr, nullptr, nullptr); }},
        {"open again", OS_UART_ERR_OPEN, [&] { OS_UART_SIM d{}; return OSUartSimOpen(&u_, &d, 4u, ring_, 4u, nullptr, 0u); }},
        {"open with no ring", OS_ERR_PDATA_NULL, [&] { OS_UART v{}; OS_UART_SIM d{}; return OSUartSimOpen(&v, &d, 4u, nullptr, 4u, nullptr, 0u); }},
        {"open with a ring of 0", OS_ERR_PDATA_NULL, [&] { OS_UART v{}; OS_UART_SIM d{}; return OSUartSimOpen(&v, &d, 4u, ring_, 0u, nullptr, 0u); }},
    };
    for (const Case &c : cases) {
        const KernelSnapshot before = KernelSnapshot::take();
        const OS_UART copy = u_;
        EXPECT_EQ(c.call(), c.want) << c.what;
        EXPECT_EQ(diff(before, KernelSnapshot::take()), "") << c.what;
        EXPECT_EQ(std::memcmp(&copy, &u_, sizeof copy), 0) << c.what;
    }
    INT8U isr_err = kUnset;
    std::pair<OS_UART *, INT8U *> at_isr{&u_, &isr_err};
    OSSimInterrupt(
        [](void *arg) {
            auto *t = static_cast<std::pair<OS_UART *, INT8U *> *>(arg);
            char b[4];
            OSUartRead(t->first, b, 4u, 1u, t->second);
        },
        &at_isr);
    EXPECT_EQ(isr_err, OS_ERR_PEND_ISR);
    EXPECT_EQ(OSUartRxAvail(&u_), 2u);
    ASSERT_EQ(OSUartSimClose(&dev_), OS_ERR_NONE);
    INT8U e = kUnset;
    EXPECT_EQ(OSUartRead(&u_, buf, 4u, 1u, &e), 0u);
    EXPECT_EQ(e, OS_UART_ERR_CLOSED);
    EXPECT_EQ(OSUartWrite(&u_, buf, 4u, 1u, &e), 0u);
    EXPECT_EQ(e, OS_UART_ERR_CLOSED);
    EXPECT_EQ(OSUartFlush(&u_, 1u), OS_UART_ERR_CLOSED);
}

} // namespace
