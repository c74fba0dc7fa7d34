/*
 * pc.cpp - console and timing services on a Linux terminal.
 *
 * Screen: every operation writes ANSI (ECMA-48) sequences to the buffered
 * standard output: "\e[row;colH" to place the cursor, "\e[2J" to erase,
 * "\e[3Xm" and "\e[4Xm" for text and background colour.
 *
 * The busy flag: the display calls and the key poll run in task threads that
 * the port may stop at any instruction, so no lock that waits is allowed
 * here (a stopped holder would hang every other task). Instead each call
 * takes the flag in one atomic exchange and, if it was already taken, gives
 * up at once. While a stopped task holds the flag, every other console call
 * is dropped until the holder is continued and finishes.
 *
 * Keyboard: the first poll puts standard input into non-canonical mode
 * without echo (ISIG kept, so the interrupt key still raises SIGINT) and
 * registers an exit handler that puts the old settings back. Registered after
 * the port's own exit handler, it runs before it, while the process is whole.
 *
 * Elapsed time: the time-stamp counter, read with RDTSC on both targets,
 * calibrated once against four one-second sleeps. The 16 slots are plain
 * memory owned by whoever uses them.
 */
#include "pc.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/select.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

// Offered by the Linux port: a function the port calls, from its fatal-signal
// path, before the process dies, so that the terminal is not left raw. Weak,
// because the console services are also used (and tested) without the port.
extern "C" void OSPortSetFatalHook(void (*hook)(void)) __attribute__((weak));

namespace {

// ---------------------------------------------------------------------------
// Busy flag

std::atomic<bool> lock{false};

// ---------------------------------------------------------------------------
// Screen

// Terminal rows and columns count from 1, ours from 0.
void moveCursor(INT8U x, INT8U y) {
    std::printf("\033[%u;%uH", static_cast<unsigned>(y) + 1u, static_cast<unsigned>(x) + 1u);
}

struct NibbleColour {
    const char *text;
    const char *back;
};

// Indexed by nibble value. Values without a colour of their own give black
// text and a white background, so that unknown attributes stay readable.
constexpr NibbleColour kBlackOnWhite{"\033[30m", "\033[47m"};
constexpr NibbleColour kNibble[16] = {
    kBlackOnWhite,            // 0
    {"\033[30m", "\033[40m"}, // 1 black
    {"\033[34m", "\033[44m"}, // 2 blue
    {"\033[32m", "\033[42m"}, // 3 green
    {"\033[31m", "\033[41m"}, // 4 red
    {"\033[36m", "\033[46m"}, // 5 cyan
    {"\033[33m", "\033[43m"}, // 6 yellow
    {"\033[37m", "\033[47m"}, // 7 white
    kBlackOnWhite,            // 8
    {"\033[35m", "\033[45m"}, // 9 magenta
    kBlackOnWhite,            // 10
    kBlackOnWhite,            // 11
    kBlackOnWhite,            // 12
    kBlackOnWhite,            // 13
    kBlackOnWhite,            // 14
    kBlackOnWhite,            // 15
};

void setColor(INT8U color) {
    std::printf("%s", kNibble[(color >> 4) & 0x0Fu].text);
    std::printf("%s", kNibble[color & 0x0Fu].back);
}

bool onScreen(INT8U x, INT8U y) { return x <= 79u && y <= 24u; }

// ---------------------------------------------------------------------------
// Keyboard

struct termios oldKbdMode;
// In a child made by fork() the terminal still belongs to the parent: the
// child's exit must leave its settings alone.
std::atomic<bool> inForkChild{false};

void markForkChild() { inForkChild.store(true); }

// Exit handler: puts the settings from before the first poll back.
void keyboardCooked() {
    if (!inForkChild.load()) {
        tcsetattr(0, TCSANOW, &oldKbdMode);
    }
}

// For the port's fatal path, where exit handlers no longer run: runs inside
// a signal handler, so nothing but the async-signal-safe tcsetattr.
void keyboardRestoreFatal() { tcsetattr(0, TCSANOW, &oldKbdMode); }

void keyboardRaw() {
    static bool init = false;
    if (init) {
        return;
    }
    tcgetattr(0, &oldKbdMode);
    struct termios raw = oldKbdMode;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Registered only now that oldKbdMode holds something to restore.
    if (OSPortSetFatalHook != nullptr) {
        OSPortSetFatalHook(keyboardRestoreFatal);
    }
    tcsetattr(0, TCSANOW, &raw);
    pthread_atfork(nullptr, nullptr, markForkChild);
    std::atexit(keyboardCooked);
    init = true;
}

int kbhit() {
    keyboardRaw();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(0, &readable);
    struct timeval none = {0, 0};
    if (select(1, &readable, nullptr, nullptr, &none) > 0 && FD_ISSET(0, &readable)) {
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Elapsed time

constexpr unsigned kSlots = 16u;

INT64U PC_frequency = 0;
INT64U PC_ElapsedOverhead = 0;
INT64U PC_startTime[kSlots];
INT64U PC_stopTime[kSlots];

INT64U readPentiumTimeStampCounter() {
    INT32U lo;
    INT32U hi;
    __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<INT64U>(hi) << 32) | lo;
}

INT64U countsPerSecond() {
    const INT64U before = readPentiumTimeStampCounter();
    sleep(1);
    return readPentiumTimeStampCounter() - before;
}

} // namespace

// ---------------------------------------------------------------------------

extern "C" BOOLEAN PC_LockTake(void) {
    return lock.exchange(true, std::memory_order_acquire) ? 0u : 1u;
}

extern "C" void PC_LockRelease(void) { lock.store(false, std::memory_order_release); }

extern "C" void PC_DispStr(INT8U x, INT8U y, const char *s, INT8U color) {
    if (!PC_LockTake()) {
        return;
    }
    if (!onScreen(x, y)) {
        std::perror("Invalid screen position in PC_DispStr()");
    }
    moveCursor(x, y);
    setColor(color);
    std::puts(s);
    PC_LockRelease();
}

extern "C" void PC_DispChar(INT8U x, INT8U y, INT8U c, INT8U color) {
    if (!PC_LockTake()) {
        return;
    }
    if (!onScreen(x, y)) {
        std::perror("Invalid screen position in PC_DispChar()");
    }
    moveCursor(x, y);
    setColor(color);
    std::putchar(c);
    PC_LockRelease();
}

extern "C" void PC_DispClrScr(INT8U color) {
    if (!PC_LockTake()) {
        return;
    }
    std::printf("\033[2J");
    setColor(color);
    PC_LockRelease();
}

extern "C" BOOLEAN PC_GetKey(INT16S *c) {
    if (!PC_LockTake()) {
        return 0u;
    }
    if (kbhit() == 1) {
        *c = static_cast<INT16S>(std::getchar());
        PC_LockRelease();
        return 1u;
    }
    *c = 0;
    PC_LockRelease();
    return 0u;
}

// Every intermediate of the conversion is a double. On i386 the compiler's
// default floating-point unit (x87) keeps them in 80-bit registers instead,
// which changes the last microsecond of some results (an interval just short
// of a whole microsecond count truncates one lower, a huge count is not
// rounded to a double first). SSE2 does each step in double precision there,
// as it does on x86_64; every 32-bit x86 processor still in use has it.
#if defined(__i386__)
#define PC_DOUBLE_ARITHMETIC __attribute__((target("sse2,fpmath=sse")))
#else
#define PC_DOUBLE_ARITHMETIC
#endif

extern "C" PC_DOUBLE_ARITHMETIC INT32U PC_ElapsedConvert(INT64U counts, INT64U frequency,
                                                         INT64U overhead) {
    // With no calibration the quotient is infinite or not a number; its
    // integer form (the most negative value) has 0 in its low 32 bits. Said
    // here directly rather than by dividing by zero.
    if (frequency == 0u) {
        return 0u;
    }
    const FP64 usec = static_cast<FP64>(counts) * 1e6 / static_cast<FP64>(frequency) -
                      static_cast<FP64>(overhead);
    // A double-to-integer conversion out of range is undefined in C++, so the
    // range is checked first; NaN fails both comparisons.
    constexpr FP64 kTwo63 = 9223372036854775808.0;
    INT64U bits = 0x8000000000000000ull;
    if (usec >= -kTwo63 && usec < kTwo63) {
        bits = static_cast<INT64U>(static_cast<int64_t>(usec));
    }
    return static_cast<INT32U>(bits);
}

extern "C" void PC_ElapsedStart(INT8U n) {
    if (n < kSlots) {
        PC_startTime[n] = readPentiumTimeStampCounter();
    }
}

extern "C" INT32U PC_ElapsedStop(INT8U n) {
    if (n >= kSlots) {
        return 0u;
    }
    PC_stopTime[n] = readPentiumTimeStampCounter();
    const INT64U PC_diffTime = PC_stopTime[n] - PC_startTime[n];
    return PC_ElapsedConvert(PC_diffTime, PC_frequency, PC_ElapsedOverhead);
}

extern "C" void PC_ElapsedInit(void) {
    static bool initDone = false;
    if (initDone) {
        return;
    }
    std::puts("INFO: Please wait - timer calibration may take up to 4 secs");
    for (int i = 0; i < 4; ++i) {
        PC_frequency += countsPerSecond();
    }
    PC_frequency >>= 2;
    PC_ElapsedOverhead = 0;
    PC_ElapsedStart(0);
    PC_ElapsedOverhead = static_cast<INT16U>(PC_ElapsedStop(0));
    initDone = true;
}

extern "C" void PC_GetDateTime(char *s) {
    const std::time_t now = std::time(nullptr);
    const struct tm *t = std::localtime(&now);
    std::sprintf(s, "%04d-%02d-%02d  %02d:%02d:%02d", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday,
                 t->tm_hour, t->tm_min, t->tm_sec);
}
