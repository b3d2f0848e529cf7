// The PC itself: firmware answers, the console layer and the devices.
#include "platform/pc/bios_data_area.h"
#include "platform/pc/clock.h"
#include "platform/pc/console.h"
#include "platform/pc/devices.h"
#include "platform/pc/firmware.h"
#include "platform/pc/halt.h"
#include "platform/pc/interrupts.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/memory.h"
#include "platform/pc/speaker.h"
#include "platform/testing/test_machine.h"
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace Platform::Pc;
using namespace Platform::Testing;

namespace {

Registers Call(uint8_t vector, uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    Registers r;
    r.AX = ax;
    r.BX = bx;
    r.CX = cx;
    r.DX = dx;
    r.SI = 0x1111;
    r.DI = 0x2222;
    r.BP = 0x3333;
    r.DS = 0x4444;
    r.ES = 0x5555;
    Intr(vector, r);
    return r;
}

// Puts text on a screen row directly, in attribute attr.
void PutRow(int row, const std::string &text, uint8_t attr = 0x07) {
    for (size_t i = 0; i < text.size(); i++)
        WriteMemoryWord(ColourTextSegment, uint16_t(((row - 1) * 80 + int(i)) * 2),
                        uint16_t(attr << 8 | uint8_t(text[i])));
}

const std::string Blank80(80, ' ');

} // namespace

// ---------------------------------------------------------------- console

TEST(Console, StartsOnTheWholeScreen) {
    StartTestMachine();
    EXPECT_EQ(TextWindow.Left, 1);
    EXPECT_EQ(TextWindow.Top, 1);
    EXPECT_EQ(TextWindow.Right, 80);
    EXPECT_EQ(TextWindow.Bottom, 25);
    EXPECT_EQ(CurrentAttr, 0x07);
    EXPECT_TRUE(DirectScreen);
    EXPECT_FALSE(SnowGuard); // the VGA BIOS gives font information
    EXPECT_TRUE(BreakCheck);
    EXPECT_EQ(CursorCol(), 1);
    EXPECT_EQ(CursorRow(), 1);
    EXPECT_EQ(ScreenRowText(1), Blank80);
}

TEST(Console, WrapsAndScrollsAtWindowBottom) {
    StartTestMachine();
    SetTextWindow(11, 3, 20, 5); // 10 columns, 3 rows
    CurrentAttr = 0x1E;
    WriteText("0123456789abcdefghijABCDEFGHIJxyz");
    // Three full rows and a wrap past the bottom: the first row scrolled away.
    EXPECT_EQ(ScreenRowText(3).substr(10, 10), "abcdefghij");
    EXPECT_EQ(ScreenRowText(4).substr(10, 10), "ABCDEFGHIJ");
    EXPECT_EQ(ScreenRowText(5).substr(10, 10), "xyz       ");
    EXPECT_EQ(ScreenAttr(14, 5), 0x1E); // the blank line came in CurrentAttr
    EXPECT_EQ(ScreenAttr(10, 5), 0x07);
    EXPECT_EQ(CursorCol(), 4);
    EXPECT_EQ(CursorRow(), 3);
    // Nothing outside the window was touched.
    EXPECT_EQ(ScreenChar(10, 3), ' ');
    EXPECT_EQ(ScreenChar(21, 3), ' ');
    EXPECT_EQ(ScreenRowText(2), Blank80);
    EXPECT_EQ(ScreenRowText(6), Blank80);
}

TEST(Console, LastCellOfTheScreenScrollsTheWholeScreen) {
    StartTestMachine();
    PutRow(1, "top row");
    MoveCursor(80, 25);
    WriteByte('Z');
    EXPECT_EQ(ScreenChar(80, 24), 'Z');
    EXPECT_EQ(ScreenRowText(25), Blank80);
    EXPECT_EQ(ScreenRowText(1), Blank80); // "top row" scrolled off
    EXPECT_EQ(CursorCol(), 1);
    EXPECT_EQ(CursorRow(), 25);
}

TEST(Console, ControlBytes) {
    StartTestMachine(0);
    TestMachine &t = StartTestMachine(0);
    SetTextWindow(11, 3, 20, 5);
    // BS stops at the window's left edge and erases nothing.
    WriteText("ab");
    WriteText("\b\b\b\b");
    EXPECT_EQ(CursorCol(), 1);
    EXPECT_EQ(ScreenChar(11, 3), 'a');
    // CR goes to the left edge; LF keeps the column.
    MoveCursor(5, 1);
    WriteByte('\n');
    EXPECT_EQ(CursorCol(), 5);
    EXPECT_EQ(CursorRow(), 2);
    WriteByte('\r');
    EXPECT_EQ(CursorCol(), 1);
    EXPECT_EQ(CursorRow(), 2);
    // LF on the bottom row scrolls the window and stays on that row.
    MoveCursor(3, 3);
    WriteByte('q');
    WriteByte('\n');
    EXPECT_EQ(CursorRow(), 3);
    EXPECT_EQ(CursorCol(), 4);
    EXPECT_EQ(ScreenChar(13, 4), 'q');
    EXPECT_EQ(ScreenChar(11, 4), ' ');
    EXPECT_EQ(ScreenChar(11, 3), ' '); // "ab" moved up out of the window
    EXPECT_EQ(ScreenChar(11, 2), ' ');
    // BEL rings the sysop's bell and draws nothing.
    uint64_t bells = t.Display->Bells;
    WriteByte(7);
    EXPECT_EQ(t.Display->Bells, bells + 1);
    EXPECT_EQ(CursorCol(), 4);
    EXPECT_EQ(ScreenChar(14, 5), ' ');
    // Other control bytes are glyphs.
    WriteByte(0x1B);
    EXPECT_EQ(ScreenChar(14, 5), 0x1B);
    WriteNewLine();
    EXPECT_EQ(CursorCol(), 1);
    EXPECT_EQ(CursorRow(), 3);
}

TEST(Console, ClearingUsesCurrentAttrAndStaysInTheWindow) {
    StartTestMachine();
    for (int row = 1; row <= 25; row++)
        PutRow(row, std::string(80, 'x'));
    SetTextWindow(11, 3, 20, 5);
    CurrentAttr = 0x4F;
    MoveCursor(4, 2);
    ClearWindow();
    EXPECT_EQ(CursorCol(), 1);
    EXPECT_EQ(CursorRow(), 1);
    for (int row = 3; row <= 5; row++) {
        EXPECT_EQ(ScreenRowText(row),
                  std::string(10, 'x') + std::string(10, ' ') + std::string(60, 'x'));
        EXPECT_EQ(ScreenAttr(11, row), 0x4F);
        EXPECT_EQ(ScreenAttr(20, row), 0x4F);
        EXPECT_EQ(ScreenAttr(21, row), 0x07);
    }
    EXPECT_EQ(ScreenRowText(2), std::string(80, 'x'));
    EXPECT_EQ(ScreenRowText(6), std::string(80, 'x'));

    WriteText("abcdef");
    CurrentAttr = 0x2A;
    MoveCursor(3, 1);
    ClearToLineEnd();
    EXPECT_EQ(ScreenRowText(3).substr(8, 14), "xxab        xx");
    EXPECT_EQ(ScreenAttr(12, 3), 0x4F);
    EXPECT_EQ(ScreenAttr(13, 3), 0x2A);
    EXPECT_EQ(ScreenAttr(20, 3), 0x2A);
    EXPECT_EQ(ScreenAttr(21, 3), 0x07);
    EXPECT_EQ(CursorCol(), 3); // clearing to the line end leaves the cursor
}

TEST(Console, MovesOutsideTheWindowAreIgnored) {
    StartTestMachine();
    SetTextWindow(11, 3, 20, 5);
    MoveCursor(4, 2);
    const uint8_t outside[][2] = {{0, 1}, {1, 0}, {11, 1}, {1, 4}, {255, 255}, {0, 0}, {80, 3}};
    for (auto &target : outside) {
        MoveCursor(target[0], target[1]);
        EXPECT_EQ(CursorCol(), 4) << int(target[0]) << "," << int(target[1]);
        EXPECT_EQ(CursorRow(), 2) << int(target[0]) << "," << int(target[1]);
    }
    MoveCursor(10, 3);
    EXPECT_EQ(CursorCol(), 10);
    EXPECT_EQ(CursorRow(), 3);
    // The BIOS cursor (what the display shows) is at the same place on the screen.
    EXPECT_EQ(ReadMemoryByte(BiosDataSegment, BdaCursorCol), 19);
    EXPECT_EQ(ReadMemoryByte(BiosDataSegment, BdaCursorRow), 4);
}

TEST(Console, WindowCornersOutsideTheScreenOrCrossedAreRefused) {
    StartTestMachine();
    SetTextWindow(5, 5, 10, 10);
    const uint8_t bad[][4] = {
        {0, 1, 80, 25}, {1, 0, 80, 25}, {1, 1, 81, 25},
        {1, 1, 80, 26}, {10, 1, 9, 25}, {1, 10, 80, 9},
    };
    for (auto &w : bad) {
        SetTextWindow(w[0], w[1], w[2], w[3]);
        EXPECT_EQ(TextWindow.Left, 5);
        EXPECT_EQ(TextWindow.Bottom, 10);
    }
    SetTextWindow(1, 1, 80, 24);
    EXPECT_EQ(TextWindow.Bottom, 24);
}

TEST(Console, ColourSetters) {
    StartTestMachine();
    struct Case {
        uint8_t Start;
        bool Fore;
        uint8_t Colour, Result;
    };
    const Case cases[] = {
        {0x07, true, 14, 0x0E},     {0x1F, true, 2, 0x12},  {0x9F, true, 2, 0x12},
        {0x10, true, 16 + 4, 0x94}, {0x07, true, 31, 0x8F}, {0x07, false, 1, 0x17},
        {0x8E, false, 7, 0xFE},     {0x7E, false, 9, 0x1E},
    };
    for (const Case &c : cases) {
        CurrentAttr = c.Start;
        if (c.Fore)
            SetForeground(c.Colour);
        else
            SetBackground(c.Colour);
        EXPECT_EQ(CurrentAttr, c.Result) << int(c.Start) << " " << c.Fore << " " << int(c.Colour);
    }
}

namespace {
int Video09Calls = 0;
bool WithoutFontInfo = false;
void CountingCgaBios(Registers &r) {
    if (r.AX == 0x1130 && WithoutFontInfo) return; // a CGA BIOS does not know 1130h
    if (r.AH == 0x09) Video09Calls++;
    VideoBios(r);
}
} // namespace

TEST(Console, SnowGuardDrawsThroughTheBios) {
    StartTestMachine();
    IntHandlerOverride cga(0x10, CountingCgaBios);
    WithoutFontInfo = true;
    StartConsole();
    EXPECT_TRUE(SnowGuard);
    Video09Calls = 0;
    CurrentAttr = 0x1A;
    WriteText("Hi");
    EXPECT_EQ(Video09Calls, 2);
    EXPECT_EQ(ScreenChar(1, 1), 'H');
    EXPECT_EQ(ScreenChar(2, 1), 'i');
    EXPECT_EQ(ScreenAttr(2, 1), 0x1A);
    EXPECT_EQ(CursorCol(), 3);

    // In a mode above 3 (here monochrome text) the guard stays off.
    WriteMemoryByte(BiosDataSegment, BdaVideoMode, 7);
    StartConsole();
    EXPECT_FALSE(SnowGuard);
    WithoutFontInfo = false;
    WriteMemoryByte(BiosDataSegment, BdaVideoMode, 3);
    StartConsole();
    EXPECT_FALSE(SnowGuard);
    Video09Calls = 0;
    WriteText("Hi");
    EXPECT_EQ(Video09Calls, 0); // direct to memory
}

TEST(Console, ScreenSizeFromTheBios) {
    StartTestMachine();
    WriteMemoryByte(BiosDataSegment, BdaRowsMinus1, 49); // 50 rows
    StartConsole();
    EXPECT_EQ(TextWindow.Bottom, 50);
    WriteMemoryByte(BiosDataSegment, BdaRowsMinus1, 0); // a BIOS that does not keep the row count
    StartConsole();
    EXPECT_EQ(TextWindow.Bottom, 25);
    EXPECT_EQ(TextWindow.Right, 80);
}

// ---------------------------------------------------------------- firmware

TEST(Firmware, VideoBiosAnswersAsVga) {
    StartTestMachine();
    Registers r = Call(0x10, 0x1A00);
    EXPECT_EQ(r.AL, 0x1A);
    EXPECT_EQ(r.BL, 0x08);
    EXPECT_EQ(r.BH, 0x00);
    r = Call(0x10, 0x0F00, 0x1234);
    EXPECT_EQ(r.AH, 80);
    EXPECT_EQ(r.AL, 3);
    EXPECT_EQ(r.BH, 0);
    r = Call(0x10, 0x1130);
    EXPECT_EQ(r.DL, 24);
    EXPECT_EQ(r.CX, 16);
    r = Call(0x10, 0x1200, 0x0010);
    EXPECT_EQ(r.BH, 0);
    EXPECT_NE(r.BX, 0x0010);
    r = Call(0x11, 0);
    EXPECT_EQ(r.AL & 0x30, 0x20);
    EXPECT_EQ(ReadMemoryByte(BiosDataSegment, BdaRowsMinus1), 24);
    EXPECT_EQ(ReadMemoryByte(BiosDataSegment, BdaVideoMode), 3);
    EXPECT_EQ(ReadMemoryWord(BiosDataSegment, BdaColumns), 80);
    // Registers the services do not return stay as they were.
    for (uint16_t ax : {0x1A00, 0x0F00, 0x1200, 0x0300}) {
        r = Call(0x10, ax, 0x0010);
        EXPECT_EQ(r.SI, 0x1111);
        EXPECT_EQ(r.DI, 0x2222);
        EXPECT_EQ(r.BP, 0x3333);
        EXPECT_EQ(r.DS, 0x4444);
        EXPECT_EQ(r.ES, 0x5555);
    }
}

TEST(Firmware, CursorAndCellServices) {
    StartTestMachine();
    Call(0x10, 0x0200, 0, 0, 0x0A05); // row 10, column 5 (0-based)
    Registers r = Call(0x10, 0x0300);
    EXPECT_EQ(r.DH, 10);
    EXPECT_EQ(r.DL, 5);
    Call(0x10, 0x0941, 0x001E, 3); // 'A' in 1Eh, three times
    EXPECT_EQ(ScreenRowText(11).substr(4, 5), " AAA ");
    EXPECT_EQ(ScreenAttr(8, 11), 0x1E);
    r = Call(0x10, 0x0300);
    EXPECT_EQ(r.DL, 5); // the cursor does not advance
    r = Call(0x10, 0x0800);
    EXPECT_EQ(r.AX, 0x1E41);
    // A long run stops at the end of the page.
    Call(0x10, 0x0200, 0, 0, 0x184E); // row 24, column 78
    Call(0x10, 0x0942, 0x0070, 500);
    EXPECT_EQ(ScreenChar(79, 25), 'B');
    EXPECT_EQ(ScreenChar(80, 25), 'B');
    EXPECT_EQ(ReadMemoryWord(ColourTextSegment, 4000), 0x0720);
    // A cursor off the screen writes nothing.
    uint64_t writes = VideoWriteCount();
    Call(0x10, 0x0200, 0, 0, 0xFFFF);
    Call(0x10, 0x0943, 0x0070, 0xFFFF);
    EXPECT_EQ(VideoWriteCount(), writes);
}

TEST(Firmware, ScrollFollowsBiosRules) {
    StartTestMachine();
    for (int row = 1; row <= 25; row++)
        PutRow(row, std::string(80, char('a' + row - 1)));
    // Up by 2 within columns 3-5, rows 2-6 (0-based 1-5), blanks in 1Fh.
    Call(0x10, 0x0602, 0x1F00, 0x0102, 0x0504);
    EXPECT_EQ(ScreenRowText(2).substr(0, 7), "bbdddbb");
    EXPECT_EQ(ScreenRowText(4).substr(0, 7), "ddfffdd");
    EXPECT_EQ(ScreenRowText(5).substr(0, 7), "ee   ee");
    EXPECT_EQ(ScreenRowText(6).substr(0, 7), "ff   ff");
    EXPECT_EQ(ScreenAttr(3, 6), 0x1F);
    EXPECT_EQ(ScreenRowText(7).substr(0, 7), "ggggggg");
    // Down by 1 over a rectangle reaching past the screen: clipped to it.
    Call(0x10, 0x0701, 0x2000, 0x1700, 0xFFFF);
    EXPECT_EQ(ScreenRowText(24), Blank80);
    EXPECT_EQ(ScreenRowText(25), std::string(80, 'x'));
    EXPECT_EQ(ScreenAttr(1, 24), 0x20);
    EXPECT_EQ(ReadMemoryWord(ColourTextSegment, 4000), 0x0720); // page 1 untouched
    // Lines 0, or more than the height, blank the rectangle.
    Call(0x10, 0x0600, 0x3000, 0x0000, 0x0001);
    EXPECT_EQ(ScreenRowText(1).substr(0, 3), "  a");
    Call(0x10, 0x0709, 0x3000, 0x0202, 0x0202);
    EXPECT_EQ(ScreenRowText(3).substr(0, 4), "cc e"); // column 4 came up from row 5
    // Crossed corners do nothing.
    uint64_t writes = VideoWriteCount();
    Call(0x10, 0x0601, 0x3000, 0x0505, 0x0404);
    Call(0x10, 0x0601, 0x3000, 0x0050, 0x184F); // left column 80 past the screen
    EXPECT_EQ(VideoWriteCount(), writes);
}

// Whole rows of the screen move as one block: each case scrolls rows
// top-bottom (1-based) of a screen whose row r is all letter 'a' + r - 1, and
// lists the rows' letters afterwards (a blank row as ' ').
TEST(Firmware, ScrollOfWholeRows) {
    struct Case {
        bool up;
        int top, bottom, lines;
        std::string rows; // rows 1-25
    } cases[] = {
        {true, 3, 7, 1, "abdefg hijklmnopqrstuvwxy"},
        {true, 3, 7, 3, "abfg   hijklmnopqrstuvwxy"},
        {true, 3, 7, 5, "ab     hijklmnopqrstuvwxy"},
        {true, 3, 7, 9, "ab     hijklmnopqrstuvwxy"},
        {true, 1, 25, 1, "bcdefghijklmnopqrstuvwxy "},
        {false, 3, 7, 1, "ab cdefhijklmnopqrstuvwxy"},
        {false, 3, 7, 4, "ab    chijklmnopqrstuvwxy"},
        {false, 1, 25, 2, "  abcdefghijklmnopqrstuvw"},
    };
    for (const Case &c : cases) {
        StartTestMachine();
        for (int row = 1; row <= 25; row++)
            PutRow(row, std::string(80, char('a' + row - 1)), 0x07);
        Call(0x10, uint16_t((c.up ? 0x0600 : 0x0700) | c.lines), 0x1E00, uint16_t((c.top - 1) << 8),
             uint16_t((c.bottom - 1) << 8 | 79));
        std::string rows;
        for (int row = 1; row <= 25; row++) {
            std::string text = ScreenRowText(row);
            EXPECT_EQ(text, std::string(80, text[0])) << "row " << row;
            rows += text[0];
            if (text[0] == ' ') {
                EXPECT_EQ(ScreenAttr(80, row), 0x1E) << "row " << row;
            }
        }
        EXPECT_EQ(rows, c.rows) << (c.up ? "up " : "down ") << c.lines << " over rows " << c.top
                                << "-" << c.bottom;
        EXPECT_EQ(ReadMemoryWord(ColourTextSegment, 4000), 0x0720); // page 1 untouched
    }
}

// The memory image is paid for by the page as it is used: after start-up only
// the pages the firmware wrote are there (vectors, BIOS data, text memory,
// the BIOS's entry points), and a clear gives them back as zeroes.
TEST(Memory, OnlyTouchedPagesAreResidentAndAClearZeroes) {
    auto residentPages = [] {
        long page = sysconf(_SC_PAGESIZE);
        std::vector<unsigned char> in(MemorySize / size_t(page));
        EXPECT_EQ(mincore(MemoryImage::Bytes, MemorySize, in.data()), 0);
        int n = 0;
        for (unsigned char v : in)
            n += v & 1;
        return n;
    };
    ClearMemory();
    EXPECT_EQ(residentPages(), 0);
    StartTestMachine();
    EXPECT_LT(residentPages(), 24); // of 256
    WriteMemoryWord(0x9000, 0x1234, 0xBEEF);
    EXPECT_EQ(ReadMemoryWord(0x9000, 0x1234), 0xBEEF);
    ClearMemory();
    EXPECT_EQ(residentPages(), 0);
    EXPECT_EQ(ReadMemoryWord(0x9000, 0x1234), 0);
    EXPECT_EQ(ReadMemoryWord(ColourTextSegment, 0), 0);
}

// All eight text pages read as blanks and the BIOS segment holds its IRETs
// from the start, whichever way a byte is reached first, and reading them
// counts as no change of the screen; a write lands on the blank page.
TEST(Memory, TextPagesAndBiosSegmentHoldTheirContentFromTheStart) {
    struct Case {
        const char *what;
        std::function<uint16_t()> read; // a word at B800:page*1000h+0Eh after the access
        uint16_t page;
    };
    auto word = [](uint16_t page) { return uint16_t(page * 0x1000 + 0x0E); };
    const Case cases[] = {
        {"a word read", [&] { return ReadMemoryWord(ColourTextSegment, word(1)); }, 1},
        {"a byte read",
         [&] {
             uint16_t lo = ReadMemoryByte(ColourTextSegment, word(7));
             return uint16_t(lo | ReadMemoryByte(ColourTextSegment, uint16_t(word(7) + 1)) << 8);
         },
         7},
        {"a block read across pages 2 and 3",
         [&] {
             uint8_t b[4];
             ReadMemory(ColourTextSegment, 0x2FFE, b, 4);
             EXPECT_EQ(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24, 0x07200720u);
             return ReadMemoryWord(ColourTextSegment, word(3));
         },
         3},
        {"the BIOS reading page 4's cell",
         [&] {
             Call(0x10, 0x0200, 0x0400, 0, 0x0007); // page 4, row 0, column 7
             return Call(0x10, 0x0800, 0x0400).AX;
         },
         4},
        {"page 5 shown",
         [&] {
             Call(0x10, 0x0505);
             return ReadMemoryWord(ColourTextSegment, word(5));
         },
         5},
    };
    for (const Case &c : cases) {
        StartTestMachine();
        uint64_t writes = VideoWriteCount();
        EXPECT_EQ(c.read(), 0x0720) << c.what;
        EXPECT_EQ(VideoWriteCount(), writes) << c.what;
        EXPECT_EQ(ReadMemoryWord(ColourTextSegment, uint16_t(c.page * 0x1000 + 0xFFE)), 0x0720)
            << c.what;
    }
    // Writes first: a byte, a word straddling pages 1 and 2, a move of blank
    // page 6 onto page 0, a fill of part of page 3.
    StartTestMachine();
    WriteMemoryByte(ColourTextSegment, 0x1001, 0x1E);
    EXPECT_EQ(ReadMemoryWord(ColourTextSegment, 0x1000), 0x1E20);
    EXPECT_EQ(ReadMemoryWord(ColourTextSegment, 0x1002), 0x0720);
    WriteMemoryWord(ColourTextSegment, 0x1FFF, 0x4142);
    EXPECT_EQ(ReadMemoryByte(ColourTextSegment, 0x1FFE), 0x20);
    EXPECT_EQ(ReadMemoryByte(ColourTextSegment, 0x2000), 0x41);
    EXPECT_EQ(ReadMemoryByte(ColourTextSegment, 0x2001), 0x07);
    WriteMemoryWord(ColourTextSegment, 0, 0x1F41);
    MoveMemoryLinear(LinearAddress(ColourTextSegment, 0), LinearAddress(ColourTextSegment, 0x6000),
                     160);
    EXPECT_EQ(ReadMemoryWord(ColourTextSegment, 0), 0x0720);
    FillMemoryWordsLinear(LinearAddress(ColourTextSegment, 0x3010), 0x2E2A, 4);
    EXPECT_EQ(ReadMemoryWord(ColourTextSegment, 0x300E), 0x0720);
    EXPECT_EQ(ReadMemoryWord(ColourTextSegment, 0x3010), 0x2E2A);
    EXPECT_EQ(ReadMemoryWord(ColourTextSegment, 0x3018), 0x0720);
    // The BIOS segment: an IRET where the vectors point, zeroes between.
    EXPECT_EQ(ReadMemoryByte(0xF000, 0xFF53), 0xCF);
    EXPECT_EQ(ReadMemoryByte(0xF000, 0xFF52), 0x00);
    EXPECT_EQ(ReadMemoryByte(0xF000, 0xF065), 0xCF); // the video BIOS
    EXPECT_EQ(ReadMemoryByte(0xF000, 0xD010), 0xCF); // DOS's int 21h
    EXPECT_EQ(ReadMemoryByte(0xF000, 0x0000), 0x00);
    // A clear zeroes what was still to come, too.
    ClearMemory();
    EXPECT_EQ(ReadMemoryWord(ColourTextSegment, 0x5000), 0);
    EXPECT_EQ(ReadMemoryByte(0xF000, 0xFF53), 0);
}

TEST(Firmware, DosAndMultitaskerProbesAnswerAsPlainDos) {
    StartTestMachine();
    Registers r = Call(0x21, 0x3000);
    EXPECT_EQ(r.AL, 6);
    EXPECT_EQ(r.AH, 22);
    r = Call(0x21, 0x2B01, 0, 0x4445, 0x5351); // the DESQview probe is an invalid date
    EXPECT_EQ(r.AL, 0xFF);
    EXPECT_EQ(r.BX, 0);
    r = Call(0x21, 0xF400);
    EXPECT_EQ(r.AL, 0);
    r = Call(0x15, 0x1022, 0x0000);
    EXPECT_EQ(r.BX, 0);
    for (uint16_t ax : {0x0000, 0x1000, 0x101A, 0x1025}) {
        r = Call(0x15, ax, 0, 0, 0x1234);
        EXPECT_TRUE(r.Flags & CarryFlag);
        EXPECT_EQ(r.AH, 0x86);
        EXPECT_EQ(r.DX, 0x1234);
    }
    EXPECT_EQ(Call(0x2F, 0x1600).AL, 0x00);
    EXPECT_EQ(Call(0x2F, 0x4680).AX, 0x4680);
    r = Call(0x2F, 0x4B02);
    EXPECT_EQ(r.AX, 0x4B02);
    EXPECT_EQ(r.ES, 0x5555);
    EXPECT_EQ(Call(0x2F, 0x1680).AL, 0x80);
    r = Call(0xF4, 0xABCD, 1, 2, 3);
    EXPECT_EQ(r.AX, 0xABCD);
    EXPECT_EQ(r.DX, 3);
}

TEST(Firmware, InterruptVectorsReadAndSet) {
    StartTestMachine();
    Registers r = Call(0x21, 0x3521);
    EXPECT_EQ(r.ES, 0xF000);
    // Nothing resident sits before the DOS entry point.
    uint8_t before[5];
    uint32_t linear = uint32_t(r.ES) * 16 + r.BX - 5;
    ReadMemory(uint16_t(linear / 16), uint16_t(linear % 16), before, 5);
    EXPECT_NE(std::string(reinterpret_cast<char *>(before), 5), "MDOS+");
    EXPECT_EQ(ReadMemoryByte(r.ES, r.BX), 0xCF); // an IRET
    Registers set;
    set.AX = 0x2560;
    set.DS = 0x1234;
    set.DX = 0x5678;
    Intr(0x21, set);
    r = Call(0x21, 0x3560);
    EXPECT_EQ(r.ES, 0x1234);
    EXPECT_EQ(r.BX, 0x5678);
    EXPECT_EQ(ReadMemoryWord(0, 0x60 * 4), 0x5678);
}

TEST(Firmware, DosTerminateHalts) {
    StartTestMachine();
    try {
        Call(0x21, 0x4C07);
        FAIL() << "no halt";
    } catch (const HaltException &e) {
        EXPECT_EQ(e.Code, 7);
    }
}

TEST(Firmware, SerialBiosOnAWiredPort) {
    TestMachine &t = StartTestMachine(2);
    SerialDouble &com2 = *t.Com[1];
    Registers r = Call(0x14, 0x0300, 0, 0, 1);
    EXPECT_EQ(r.AH & LineDataReady, 0);
    EXPECT_EQ(r.AL & ModemCarrier, ModemCarrier);
    r = Call(0x14, 0x0141, 0, 0, 1);
    EXPECT_EQ(r.AH & LineTimeout, 0);
    EXPECT_EQ(r.AL, 'A');
    EXPECT_EQ(com2.Sent, "A");
    EXPECT_EQ(t.Com[0]->Sent, "");
    com2.Type("xy");
    r = Call(0x14, 0x0300, 0, 0, 1);
    EXPECT_EQ(r.AH & LineDataReady, LineDataReady);
    EXPECT_EQ(Call(0x14, 0x0200, 0, 0, 1).AL, 'x');
    r = Call(0x14, 0x0200, 0, 0, 1);
    EXPECT_EQ(r.AL, 'y');
    EXPECT_EQ(r.AH & LineTimeout, 0);
    r = Call(0x14, 0x0200, 0, 0, 1); // nothing there: time-out, at once
    EXPECT_EQ(r.AH & LineTimeout, LineTimeout);
    com2.CarrierOn = false;
    EXPECT_EQ(Call(0x14, 0x0300, 0, 0, 1).AL & ModemCarrier, 0);
    // The equipment list counts the ports.
    EXPECT_EQ((Call(0x11, 0).AX >> 9) & 7, 2);
}

TEST(Firmware, SerialBiosWithoutADevice) {
    TestMachine &t = StartTestMachine(1);
    t.Com[0]->Type("z");
    for (uint16_t dx : {1, 3, 4, 0xFFFF}) {
        Registers r = Call(0x14, 0x0300, 0, 0, dx);
        EXPECT_EQ(r.AL & ModemCarrier, 0) << dx;
        EXPECT_EQ(r.AH & LineDataReady, 0) << dx;
        r = Call(0x14, 0x0141, 0, 0, dx);
        EXPECT_EQ(r.AH & LineTimeout, LineTimeout) << dx;
        r = Call(0x14, 0x0200, 0, 0, dx);
        EXPECT_EQ(r.AH & LineTimeout, LineTimeout) << dx;
    }
    EXPECT_EQ(t.Com[0]->Sent, "");
    EXPECT_EQ(t.Com[0]->Incoming.size(), 1u);
}

TEST(Firmware, DosIdleGivesTimeBack) {
    TestMachine &t = StartTestMachine();
    t.Clock->AdvanceOnWaitMs = 20;
    uint64_t waits = t.Clock->Waits;
    Registers r = Call(0x28, 0x1234);
    EXPECT_EQ(t.Clock->Waits, waits + 1);
    EXPECT_EQ(ProgramTimeMs(), 20u);
    EXPECT_EQ(r.AX, 0x1234);
}

// ---------------------------------------------------------------- devices

TEST(Devices, DisplayGetsTheScreenAndCursorWhenItChanged) {
    TestMachine &t = StartTestMachine();
    FlushDisplay();
    uint64_t flushes = t.Display->Flushes;
    FlushDisplay(); // nothing changed
    EXPECT_EQ(t.Display->Flushes, flushes);
    CurrentAttr = 0x4E;
    WriteText("Hello");
    FlushDisplay();
    EXPECT_EQ(t.Display->Flushes, flushes + 1);
    EXPECT_EQ(t.Display->Last[0], 'H');
    EXPECT_EQ(t.Display->Last[1], 0x4E);
    EXPECT_EQ(t.Display->CursorCol, 6);
    EXPECT_EQ(t.Display->CursorRow, 1);
    MoveCursor(1, 2); // a cursor move alone is shown too
    FlushDisplay();
    EXPECT_EQ(t.Display->Flushes, flushes + 2);
    EXPECT_EQ(t.Display->CursorRow, 2);
}

TEST(Devices, LongOutputFlushesEveryFewTensOfMilliseconds) {
    TestMachine &t = StartTestMachine();
    FlushDisplay();
    uint64_t flushes = t.Display->Flushes;
    for (int i = 0; i < 2000; i++)
        WriteByte('a');
    EXPECT_EQ(t.Display->Flushes, flushes); // no time has passed
    t.Clock->Advance(31);
    for (int i = 0; i < 1100; i++)
        WriteByte('b');
    EXPECT_EQ(t.Display->Flushes, flushes + 1);
}

TEST(Devices, KeyboardWaitingTestAndExtendedKeys) {
    TestMachine &t = StartTestMachine();
    EXPECT_FALSE(KeyPressed());
    t.Keyboard->Type("a");
    t.Keyboard->PressExtended(0x48); // cursor up
    EXPECT_TRUE(KeyPressed());
    EXPECT_TRUE(KeyPressed()); // the key stays in the buffer
    EXPECT_EQ(ReadKey(), 'a');
    EXPECT_TRUE(KeyPressed());
    EXPECT_EQ(ReadKey(), 0);
    EXPECT_TRUE(KeyPressed());
    EXPECT_EQ(ReadKey(), 0x48);
    EXPECT_FALSE(KeyPressed());
}

TEST(Devices, CtrlBreakEndsTheProgramWhileBreakCheckIsOn) {
    TestMachine &t = StartTestMachine();
    t.Keyboard->PressBreak();
    try {
        KeyPressed();
        FAIL() << "no halt";
    } catch (const HaltException &e) {
        EXPECT_EQ(e.Code, 255);
    }
    BreakCheck = false;
    t.Keyboard->PressBreak();
    EXPECT_TRUE(KeyPressed());
    EXPECT_EQ(ReadKey(), 3);
}

TEST(Devices, SpeakerAndDelayOnTheProgramTimeline) {
    TestMachine &t = StartTestMachine();
    StartTone(440);
    Delay(250);
    StartTone(880);
    Delay(100);
    StopTone();
    ASSERT_EQ(t.Speaker->Events.size(), 3u);
    EXPECT_EQ(t.Speaker->Events[0].AtMs, 0u);
    EXPECT_EQ(t.Speaker->Events[0].Hz, 440);
    EXPECT_EQ(t.Speaker->Events[1].AtMs, 250u);
    EXPECT_EQ(t.Speaker->Events[2].AtMs, 350u);
    EXPECT_EQ(t.Speaker->Events[2].Hz, 0);
    EXPECT_EQ(t.Clock->Ms, 350u);
}

TEST(Devices, KeyTestWaitsOnlyInAPollingLoop) {
    TestMachine &t = StartTestMachine();
    t.Clock->AdvanceOnWaitMs = 10;
    KeyPressed();
    uint64_t waits = t.Clock->Waits;
    KeyPressed(); // polling again with nothing in between: an idle wait
    EXPECT_EQ(t.Clock->Waits, waits + 1);
    Delay(100);
    KeyPressed(); // the test after a note: no wait, no time lost
    EXPECT_EQ(t.Clock->Waits, waits + 1);
    EXPECT_EQ(ProgramTimeMs(), 110u); // one idle wait and the delay
}

TEST(Devices, TimeOfDayFromTheClock) {
    TestMachine &t = StartTestMachine();
    t.Clock->SetTime(23, 59, 59, 95);
    Delay(100);
    TimeOfDay now = GetTimeOfDay();
    EXPECT_EQ(now.Hour, 0);
    EXPECT_EQ(now.Minute, 0);
    EXPECT_EQ(now.Second, 0);
    EXPECT_EQ(now.Hundredths, 5);
    Registers r = Call(0x21, 0x2C00);
    EXPECT_EQ(r.CH, 0);
    EXPECT_EQ(r.DL, 5);
}

TEST(Devices, KeyboardBiosSharesTheBuffer) {
    TestMachine &t = StartTestMachine();
    Registers r = Call(0x16, 0x0100);
    EXPECT_TRUE(r.Flags & ZeroFlag);
    t.Keyboard->Type("q");
    t.Keyboard->PressExtended(0x3B); // F1
    r = Call(0x16, 0x0100);
    EXPECT_FALSE(r.Flags & ZeroFlag);
    EXPECT_EQ(r.AL, 'q');
    EXPECT_TRUE(KeyPressed()); // still there
    EXPECT_EQ(ReadKey(), 'q');
    r = Call(0x16, 0x0000);
    EXPECT_EQ(r.AL, 0);
    EXPECT_EQ(r.AH, 0x3B);
    EXPECT_FALSE(KeyPressed());
}

TEST(Console, CursorPutOffTheScreenDrawsNothing) {
    StartTestMachine();
    Registers r;
    r.AH = 0x02;
    r.DX = 0xF0F0; // row 240, column 240
    Intr(0x10, r);
    PutRow(25, "bottom");
    uint8_t beyond[256];
    ReadMemory(ColourTextSegment, (240 * 80 + 240) * 2 - 128, beyond, sizeof beyond);
    // Drawn nowhere; the wrap past the window's bottom scrolls, as it would from
    // the bottom row, and the cursor comes back into the window.
    WriteByte('x');
    EXPECT_EQ(ScreenRowText(24).substr(0, 6), "bottom");
    EXPECT_EQ(CursorCol(), 1);
    EXPECT_EQ(CursorRow(), 25);
    uint8_t after[256];
    ReadMemory(ColourTextSegment, (240 * 80 + 240) * 2 - 128, after, sizeof after);
    EXPECT_EQ(std::string(beyond, beyond + 256), std::string(after, after + 256));
}
