// Keyboard: raw mode on a pseudo-terminal, keys, end of input, input that is
// not a terminal, and the settings restored at exit. The keyboard's state is
// once per process (first poll, exit handler), so every scenario runs in a
// child process of its own; the parent plays the terminal's user.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include "capture.h"
#include "pc.h"

using pctest::put;

// Stands in for the Linux port's registration of its fatal-fault hook, which
// the keyboard service uses when the port is linked.
namespace {
void (*fatalHook)(void) = nullptr;
}
extern "C" void OSPortSetFatalHook(void (*fn)(void));
extern "C" void OSPortSetFatalHook(void (*fn)(void)) {
    fatalHook = fn;
}

namespace {

// Reads one line (without its line feed) from fd, waiting at most timeout_ms.
std::string readLine(int fd, int timeout_ms = 5000) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        char ch;
        if (read(fd, &ch, 1) != 1) {
            break;
        }
        if (ch == '\n') {
            return line;
        }
        line += ch;
    }
    return line + "<timeout>";
}

std::string pollResult(BOOLEAN got, INT16S key) {
    return std::to_string(unsigned(got)) + " " + std::to_string(key);
}

// Polls until a key comes, for at most three seconds.
std::string pollUntilKey() {
    INT16S key = 0;
    for (int i = 0; i < 300; ++i) {
        if (PC_GetKey(&key)) {
            return pollResult(1, key);
        }
        usleep(10000);
    }
    return "no key";
}

bool sameSettings(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// True if the terminal sends anything back to its user within ms.
bool echoes(int master, int ms = 200) {
    pollfd p{master, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

std::atomic<bool> gotSigint{false};
void onSigint(int) {
    gotSigint = true;
}

// A pseudo-terminal whose slave side becomes the child's controlling terminal
// and standard input; the parent keeps the master and a slave descriptor to
// read the settings.
class PtyKeyboard : public ::testing::Test {
  protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        name_ = ptsname(master_);
        slave_ = open(name_.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        ASSERT_EQ(tcgetattr(slave_, &before_), 0);
        ASSERT_TRUE(before_.c_lflag & ICANON);
        ASSERT_TRUE(before_.c_lflag & ECHO);
        ASSERT_TRUE(before_.c_lflag & ISIG);
        ASSERT_EQ(pipe(toChild_), 0);
        ASSERT_EQ(pipe(fromChild_), 0);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, slave_, toChild_[0], toChild_[1], fromChild_[0], fromChild_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // body(in, out) runs in the child with the terminal on descriptor 0.
    template <typename Body>
    void start(Body body) {
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            close(slave_);
            close(toChild_[1]);
            close(fromChild_[0]);
            setsid();
            const int tty = open(name_.c_str(), O_RDWR); // becomes the controlling terminal
            dup2(tty, 0);
            close(tty);
            body(toChild_[0], fromChild_[1]);
            std::exit(0);
        }
        close(toChild_[0]);
        toChild_[0] = -1;
        close(fromChild_[1]);
        fromChild_[1] = -1;
    }
    void tell(const char *what) { put(toChild_[1], std::string(what) + "\n"); }
    std::string hear() { return readLine(fromChild_[0]); }
    int finish() {
        int status = -1;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string name_;
    termios before_{};
    int toChild_[2] = {-1, -1};
    int fromChild_[2] = {-1, -1};
    pid_t pid_ = -1;
};

TEST_F(PtyKeyboard, FirstPollEntersRawModeWithoutEchoAndKeepsSignals) {
    start([](int in, int out) {
        signal(SIGINT, onSigint);
        INT16S key = 99;
        BOOLEAN got = PC_GetKey(&key);
        put(out, pollResult(got, key) + "\n");
        readLine(in); // Escape has been typed
        put(out, pollUntilKey() + "\n");
        readLine(in); // 'x' has been typed
        put(out, pollUntilKey() + "\n");
        for (int i = 0; i < 300 && !gotSigint; ++i) {
            usleep(10000);
        }
        put(out, gotSigint ? "SIGINT\n" : "no signal\n");
        readLine(in);
        std::_Exit(0); // leave without the exit handler: the settings stay raw
    });

    EXPECT_EQ(hear(), "0 0") << "no key waiting: 0, and the key set to 0";
    termios raw{};
    ASSERT_EQ(tcgetattr(slave_, &raw), 0);
    EXPECT_FALSE(raw.c_lflag & ICANON);
    EXPECT_FALSE(raw.c_lflag & ECHO);
    EXPECT_TRUE(raw.c_lflag & ISIG);
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    // Everything else is as it was.
    EXPECT_EQ(raw.c_lflag, before_.c_lflag & ~tcflag_t(ICANON | ECHO));
    EXPECT_EQ(raw.c_iflag, before_.c_iflag);
    EXPECT_EQ(raw.c_oflag, before_.c_oflag);
    EXPECT_EQ(raw.c_cflag, before_.c_cflag);
    EXPECT_EQ(raw.c_cc[VINTR], before_.c_cc[VINTR]);

    put(master_, "\033");
    tell("go");
    EXPECT_EQ(hear(), "1 27") << "Escape, without waiting for a line feed";
    put(master_, "x");
    tell("go");
    EXPECT_EQ(hear(), "1 120");
    EXPECT_FALSE(echoes(master_)) << "keys are not echoed";

    put(master_, std::string(1, char(before_.c_cc[VINTR])));
    EXPECT_EQ(hear(), "SIGINT") << "the interrupt key still raises SIGINT";
    tell("end");
    finish();
}

TEST_F(PtyKeyboard, SettingsFromBeforeFirstPollAreRestoredAtExit) {
    start([](int in, int out) {
        INT16S key;
        PC_GetKey(&key);
        PC_GetKey(&key); // later polls do not save the raw settings over the old ones
        put(out, "polled\n");
        readLine(in);
        std::exit(0);
    });
    EXPECT_EQ(hear(), "polled");
    termios during{};
    ASSERT_EQ(tcgetattr(slave_, &during), 0);
    ASSERT_FALSE(sameSettings(during, before_)) << "raw mode was not entered";
    tell("exit");
    const int status = finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    termios after{};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_TRUE(sameSettings(after, before_));
}

TEST_F(PtyKeyboard, FatalHookRestoresTheSettings) {
    // What the port runs from its fatal-signal handler, where exit handlers
    // no longer run: the hook alone must put the settings back.
    start([](int in, int out) {
        INT16S key;
        PC_GetKey(&key);
        put(out, fatalHook != nullptr ? "registered\n" : "no hook\n");
        readLine(in);
        if (fatalHook != nullptr) {
            fatalHook();
        }
        put(out, "restored\n");
        readLine(in);
        std::_Exit(1);
    });
    EXPECT_EQ(hear(), "registered");
    termios during{};
    ASSERT_EQ(tcgetattr(slave_, &during), 0);
    ASSERT_FALSE(sameSettings(during, before_));
    tell("crash");
    EXPECT_EQ(hear(), "restored");
    termios after{};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_TRUE(sameSettings(after, before_));
    tell("end");
    finish();
}

TEST_F(PtyKeyboard, NoExitHandlerWithoutAPoll) {
    // A program that never polls leaves the terminal's settings alone, even
    // if they were changed behind its back.
    start([](int in, int out) {
        put(out, "ready\n");
        readLine(in);
        std::exit(0);
    });
    EXPECT_EQ(hear(), "ready");
    termios changed = before_;
    changed.c_lflag &= ~tcflag_t(ECHO);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &changed), 0);
    tell("exit");
    finish();
    termios after{};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_TRUE(sameSettings(after, changed));
}

// Standard input that is not a terminal: the settings calls fail quietly and
// polling still works through select.
TEST(PipeKeyboard, EndOfInputGivesMinusOneAtEveryPoll) {
    const auto r = pctest::runChild([](int out) {
        int p[2];
        if (pipe(p) != 0) {
            return;
        }
        close(p[1]);
        dup2(p[0], 0);
        for (int i = 0; i < 3; ++i) {
            INT16S key = 5;
            BOOLEAN got = PC_GetKey(&key);
            put(out, pollResult(got, key) + ";");
        }
    });
    EXPECT_EQ(r.out, "1 -1;1 -1;1 -1;");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
}

TEST(PipeKeyboard, BytesFromAPipeOnePerPollThenNothing) {
    const auto r = pctest::runChild([](int out) {
        int p[2];
        if (pipe(p) != 0) {
            return;
        }
        dup2(p[0], 0);
        put(p[1], "\377");
        for (int i = 0; i < 2; ++i) {
            INT16S key = 5;
            BOOLEAN got = PC_GetKey(&key);
            put(out, pollResult(got, key) + ";");
        }
        put(p[1], "\033");
        INT16S key = 5;
        BOOLEAN got = PC_GetKey(&key);
        put(out, pollResult(got, key) + ";");
    });
    // Bytes come back unsigned: 255 is a key, not the end of input.
    EXPECT_EQ(r.out, "1 255;0 0;1 27;");
}

} // namespace
