// The example shell (examples/shell) on the simulation port: command lines
// arrive on the simulated UART, the answers are read from its transmit log,
// and the settings live in a simulated part that outlives each restart, so
// that a save, a restart and a power cut in any flash operation can be
// checked against what the shell answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash_sim.h"
#include "orvalk_test.h"
#include "shell.h"
#include "uart_sim.h"

using namespace orvalk_test;

namespace {

// Small sectors, so that a few saves fill one and the log moves on.
constexpr FLASH_GEOMETRY kGeo{64u, 1024u, 2u, 1u, 2u};
constexpr INT32U kSize = 2048u;
// Ticks for one command to be answered: a save takes at most an erase and
// one program per page of its record.
constexpr INT32U kTicksPerLine = 40u;

class ShellSim : public KernelTest {
  protected:
    void TearDown() override {
        halt();
        KernelTest::TearDown();
    }
    // Starts the system over mem_ as the firmware would after a reset, the
    // power to be cut in operation cut_at (0: never).
    void boot(INT32U cut_at = 0u, INT32U seed = 1u) {
        halt();
        OSInit();
        ASSERT_EQ(FlashSimOpen(&flash_, &kGeo, mem_.data(), kSize), OS_ERR_NONE);
        ASSERT_EQ(FlashCutAt(&flash_, cut_at, seed), OS_ERR_NONE);
        ASSERT_EQ(SettingsLoad(&settings_, &flash_), OS_ERR_NONE);
        uart_ = OS_UART{};
        ASSERT_EQ(OSUartSimOpen(&uart_, &dev_, 2u, ring_, sizeof ring_, log_, sizeof log_), OS_ERR_NONE);
        ShellInit(&shell_, &uart_, &settings_);
        spawn(10, [this] {
            ShellRun(&shell_);
            park();
        });
        OSStart();
        OSUartSimTicks(&dev_, 1u);
        open_ = true;
        ASSERT_EQ(sent(), "> ");
        dev_.tx_len = 0u;
    }
    void halt() {
        if (open_) {
            (void)OSUartSimClose(&dev_);
            open_ = false;
        }
    }
    std::string sent() const { return std::string(reinterpret_cast<const char *>(log_), dev_.tx_len); }
    // Types text and returns what the shell sent back meanwhile.
    std::string type(const std::string &text) {
        dev_.tx_len = 0u;
        OSUartSimReceive(&dev_, text.data(), static_cast<INT32U>(text.size()));
        OSUartSimTicks(&dev_, kTicksPerLine);
        return sent();
    }
    // The answer to one command line: without its echo and the prompt,
    // lines joined by '|'.
    std::string ask(const std::string &line) {
        std::string got = type(line + "\r");
        const std::string echo = line + "\r\n";
        const std::string prompt = "> ";
        if (got.compare(0, echo.size(), echo) != 0 || got.size() < echo.size() + prompt.size() ||
            got.compare(got.size() - prompt.size(), prompt.size(), prompt) != 0) {
            return "<" + got + ">";
        }
        std::string body = got.substr(echo.size(), got.size() - echo.size() - prompt.size());
        std::string out;
        for (size_t at = 0; (at = body.find("\r\n")) != std::string::npos; body.erase(0, at + 2)) {
            out += (out.empty() ? "" : "|") + body.substr(0, at);
        }
        return out + (body.empty() ? "" : "|<" + body + ">");
    }

    std::vector<INT8U> mem_ = std::vector<INT8U>(kSize, 0xFFu);
    FLASH flash_{};
    SETTINGS settings_{};
    SHELL shell_{};
    OS_UART uart_{};
    OS_UART_SIM dev_{};
    INT8U ring_[256]{};
    INT8U log_[4096]{};
    bool open_ = false;
};

TEST_F(ShellSim, CommandsAnswerAsTheHelpSays) {
    boot();
    const struct {
        const char *line;
        const char *answer;
    } cases[] = {
        {"help", "help | set NAME VALUE | get NAME | list | save | erase | quit"},
        {"get baud", "ERR not set"},
        {"set baud 9600", "OK"},
        {"get baud", "baud=9600"},
        {"set  baud   115200", "OK"}, // spaces between words do not count
        {"get baud", "baud=115200"},
        {"set motd hello  there", "OK"}, // the value is the rest of the line
        {"get motd", "motd=hello  there"},
        {"list", "baud=115200|motd=hello  there"},
        {"set", "ERR bad name"},
        {"set a_name_of_16_chr x", "ERR bad name"},
        {"set v 0123456789abcdef0123456789abcdef", "ERR value too long"},
        {"frobnicate", "ERR unknown command (try help)"},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ask(c.line), c.answer) << "for \"" << c.line << "\"";
    }
    EXPECT_EQ(type("quit\r"), "quit\r\nOK\r\n");
    EXPECT_EQ(type("help\r"), "") << "the shell answered after quit";
}

TEST_F(ShellSim, LineEditingAndLineEnds) {
    boot();
    // Backspace rubs out on the screen and in the line; CR LF is one end.
    EXPECT_EQ(type("set k vx\b1\r\n"), "set k vx\b \b1\r\nOK\r\n> ");
    EXPECT_EQ(type("get k\n"), "get k\r\nk=v1\r\n> ");
    // A command split over two arrivals is one line.
    EXPECT_EQ(type("ge"), "ge");
    EXPECT_EQ(type("t k\r"), "t k\r\nk=v1\r\n> ");
}

TEST_F(ShellSim, SavedSettingsSurviveARestartAndUnsavedOnesDoNot) {
    boot();
    EXPECT_EQ(ask("set baud 9600"), "OK");
    EXPECT_EQ(ask("set name one"), "OK");
    EXPECT_EQ(ask("save"), "OK");
    EXPECT_EQ(ask("set baud 1"), "OK"); // not saved
    EXPECT_EQ(ask("set extra x"), "OK");
    boot();
    EXPECT_EQ(ask("list"), "baud=9600|name=one");
    EXPECT_EQ(ask("erase"), "OK");
    EXPECT_EQ(ask("list"), "");
    boot();
    EXPECT_EQ(ask("list"), "") << "erase left a save behind";
}

// Enough saves to fill each sector several times: the log must move from
// one to the other and the newest save win at every restart.
TEST_F(ShellSim, ManySavesMoveBetweenSectorsAndTheNewestWins) {
    boot();
    ASSERT_EQ(ask("set pad 0123456789abcdef0123456789"), "OK");
    int moves = 0;
    for (int i = 0; i < 60; ++i) {
        const std::string v = std::to_string(i);
        const INT32U sector = settings_.sector;
        ASSERT_EQ(ask("set n " + v), "OK");
        ASSERT_EQ(ask("save"), "OK") << "save " << i;
        moves += settings_.sector != sector ? 1 : 0;
        if (i % 7 == 3) {
            boot();
            ASSERT_EQ(ask("get n"), "n=" + v) << "after save " << i;
        }
    }
    EXPECT_GE(moves, 2) << "the log stayed in one sector";
    boot();
    EXPECT_EQ(ask("list"), "pad=0123456789abcdef0123456789|n=59");
}

// The saves of one session, and what the setting may be after a cut in
// each of their flash operations: the last save the shell said "OK" to,
// or the one it was writing.
TEST_F(ShellSim, APowerCutInAnyOperationLeavesTheLastCompleteSave) {
    constexpr int kSaves = 12;
    auto session = [this](int *oks) {
        for (const char *pad : {"set p1 ", "set p2 ", "set p3 "}) {
            ask(pad + std::string(SETTINGS_VALUE_MAX, 'x'));
        }
        for (int i = 0; i < kSaves; ++i) {
            ask("set n " + std::to_string(i));
            if (ask("save") != "OK") {
                return;
            }
            ++*oks;
        }
    };
    boot();
    int oks = 0;
    session(&oks);
    ASSERT_EQ(oks, kSaves);
    const INT32U ops = flash_.ops;
    ASSERT_EQ(settings_.sector, 1u) << "the session never moved to the other sector";
    for (INT32U seed = 1u; seed <= 3u; ++seed) {
        for (INT32U n = 1u; n <= ops; ++n) {
            SCOPED_TRACE(::testing::Message() << "cut in operation " << n << ", seed " << seed);
            mem_.assign(kSize, 0xFFu);
            boot(n, seed);
            oks = 0;
            session(&oks);
            ASSERT_TRUE(flash_.dead);
            ASSERT_LT(oks, kSaves);
            boot();
            const std::string got = ask("get n");
            const std::string last = oks == 0 ? "ERR not set" : "n=" + std::to_string(oks - 1);
            const std::string torn = "n=" + std::to_string(oks);
            EXPECT_TRUE(got == last || got == torn) << "got " << got << ", saved " << last;
            // The log goes on after the cut: a new save is found next time.
            ASSERT_EQ(ask("set n after"), "OK");
            ASSERT_EQ(ask("save"), "OK");
            boot();
            EXPECT_EQ(ask("get n"), "n=after");
        }
    }
}

} // namespace
