// Text screen: the exact bytes written, the colour table, the position check
// and the busy flag.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "pc.h"

using pctest::Capture;

namespace {

const std::string ESC = "\033";

std::string dispStr(INT8U x, INT8U y, const char *s, INT8U color) {
    Capture out(stdout);
    PC_DispStr(x, y, s, color);
    return out.text();
}

TEST(Screen, DispStrWritesCursorColoursTextAndLineFeed) {
    EXPECT_EQ(dispStr(0, 0, "AB", 0x1A), ESC + "[1;1H" + ESC + "[30m" + ESC + "[47m" + "AB\n");
    // Row first, then column, both from 1.
    EXPECT_EQ(dispStr(58, 22, "x", 0x74), ESC + "[23;59H" + ESC + "[37m" + ESC + "[41m" + "x\n");
}

TEST(Screen, DispCharWritesOneCharacterWithoutLineFeed) {
    Capture out(stdout);
    PC_DispChar(79, 24, 'Q', 0x62);
    EXPECT_EQ(out.text(), ESC + "[25;80H" + ESC + "[33m" + ESC + "[44m" + "Q");
}

TEST(Screen, ClearScreenErasesThenSelectsColourWithoutMovingCursor) {
    Capture out(stdout);
    PC_DispClrScr(1);
    EXPECT_EQ(out.text(), ESC + "[2J" + ESC + "[30m" + ESC + "[40m");
}

// The colour of each nibble value, written out independently of the code:
// SGR digit for text (3X) and background (4X).
struct NibbleCase {
    unsigned nibble;
    char text;       // X of ESC[3Xm when the nibble is the high one
    char background; // X of ESC[4Xm when the nibble is the low one
};
constexpr NibbleCase kNibbles[16] = {
    {0, '0', '7'},
    {1, '0', '0'},
    {2, '4', '4'},
    {3, '2', '2'},
    {4, '1', '1'},
    {5, '6', '6'},
    {6, '3', '3'},
    {7, '7', '7'},
    {8, '0', '7'},
    {9, '5', '5'},
    {10, '0', '7'},
    {11, '0', '7'},
    {12, '0', '7'},
    {13, '0', '7'},
    {14, '0', '7'},
    {15, '0', '7'},
};

TEST(Screen, EveryAttributeDecodesBothNibbles) {
    for (unsigned attr = 0; attr < 256; ++attr) {
        const NibbleCase &hi = kNibbles[attr >> 4];
        const NibbleCase &lo = kNibbles[attr & 0xF];
        const std::string want =
            ESC + "[1;1H" + ESC + "[3" + hi.text + "m" + ESC + "[4" + lo.background + "m" + "z";
        Capture out(stdout);
        PC_DispChar(0, 0, 'z', static_cast<INT8U>(attr));
        EXPECT_EQ(out.text(), want) << "attribute " << attr;
    }
}

TEST(Screen, NamedAttributeExamples) {
    struct Case {
        INT8U attr;
        const char *colours;
    } const cases[] = {
        {0x74, "\033[37m\033[41m"}, // white on red
        {0x1A, "\033[30m\033[47m"}, // black on white
        {0x62, "\033[33m\033[44m"}, // yellow on blue
        {0x01, "\033[30m\033[40m"}, // black on black
        {0x80, "\033[30m\033[47m"}, // no colour: black on white
        {0x08, "\033[30m\033[47m"},
        {0x95, "\033[35m\033[46m"}, // magenta on cyan
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dispStr(3, 4, "", c.attr), ESC + "[5;4H" + c.colours + "\n")
            << "attribute " << unsigned(c.attr);
    }
}

TEST(Screen, PositionOutsideScreenIsReportedAndStillWritten) {
    struct Case {
        INT8U x, y;
        bool reported;
        const char *cursor;
    } const cases[] = {
        {79, 24, false, "\033[25;80H"},
        {80, 0, true, "\033[1;81H"},
        {0, 25, true, "\033[26;1H"},
        {255, 255, true, "\033[256;256H"},
    };
    const std::string strMsg = "Invalid screen position in PC_DispStr(): ";
    const std::string chrMsg = "Invalid screen position in PC_DispChar(): ";
    for (const Case &c : cases) {
        std::string out, err;
        {
            Capture e(stderr);
            Capture o(stdout);
            PC_DispStr(c.x, c.y, "s", 0x11);
            out = o.text();
            err = e.text();
        }
        EXPECT_EQ(out, std::string(c.cursor) + ESC + "[30m" + ESC + "[40m" + "s\n");
        if (c.reported) {
            // perror: the text, a colon, a blank, the error's description, a line feed.
            EXPECT_EQ(err.rfind(strMsg, 0), 0u) << err;
            EXPECT_EQ(err.back(), '\n');
            EXPECT_EQ(err.find('\n'), err.size() - 1);
        } else {
            EXPECT_EQ(err, "");
        }

        {
            Capture e(stderr);
            Capture o(stdout);
            PC_DispChar(c.x, c.y, 'c', 0x11);
            out = o.text();
            err = e.text();
        }
        EXPECT_EQ(out, std::string(c.cursor) + ESC + "[30m" + ESC + "[40m" + "c");
        EXPECT_EQ(err.rfind(chrMsg, 0) == 0, c.reported) << err;
    }
}

TEST(Screen, CallsWhileBusyFlagIsHeldAreDropped) {
    ASSERT_EQ(PC_LockTake(), 1u);
    EXPECT_EQ(PC_LockTake(), 0u) << "the flag is taken once only";
    {
        Capture e(stderr);
        Capture o(stdout);
        PC_DispStr(0, 0, "lost", 0x1A);
        PC_DispStr(90, 90, "lost", 0x1A); // not even the position report
        PC_DispChar(0, 0, 'l', 0x1A);
        PC_DispClrScr(0x1A);
        INT16S key = 1234;
        EXPECT_EQ(PC_GetKey(&key), 0u);
        EXPECT_EQ(key, 1234) << "a dropped poll leaves the key alone";
        EXPECT_EQ(o.text(), "");
        EXPECT_EQ(e.text(), "");
    }
    PC_LockRelease();

    // Released again, and every call gives the flag back when it is done.
    EXPECT_EQ(dispStr(0, 0, "A", 0x1A), ESC + "[1;1H" + ESC + "[30m" + ESC + "[47m" + "A\n");
    {
        Capture o(stdout);
        PC_DispChar(0, 0, 'B', 0x1A);
        PC_DispClrScr(0x1A);
    }
    EXPECT_EQ(PC_LockTake(), 1u);
    PC_LockRelease();
}

} // namespace
