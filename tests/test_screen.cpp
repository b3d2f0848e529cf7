// ScreenIO: display detection against scripted video BIOSes, cell access and
// the window editing primitives on both access paths.
#include "platform/pc/bios_data_area.h"
#include "platform/pc/console.h"
#include "platform/pc/firmware.h"
#include "platform/pc/interrupts.h"
#include "platform/pc/memory.h"
#include "platform/testing/test_machine.h"
#include "screen/screen_io.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace Platform::Pc;
using namespace Platform::Testing;
using namespace ScreenIO;

namespace {

// ------------------------------------------------------------ scripted BIOS

// What the scripted machine answers.
struct VideoScript {
    // With both Has flags false, detection has only the equipment list left, so an untouched
    // script describes a plain colour machine of class 2.
    bool HasCombination = false;
    uint8_t CombinationCode = 0;
    bool HasEga = false;
    uint8_t EgaMode = 0; // BH: 0 colour, 1 monochrome
    // Bits 4-5 hold the initial video mode: 0020h is 10b there, 80x25 colour, and 0030h would be
    // monochrome.
    uint16_t Equipment = 0x0020;
    uint8_t Columns = 80;
} Script;

// Answers the three queries that detection depends on from Script and passes everything else to
// VideoBios. A service the script lacks returns with the registers as they came, which is how a
// BIOS without it looks to the caller: AL stays 00h instead of becoming 1Ah, and BL stays 10h.
void ScriptedVideo(Registers &r) {
    if (r.AX == 0x1A00) {
        if (Script.HasCombination) {
            r.AL = 0x1A;
            r.BL = Script.CombinationCode;
            r.BH = 0;
        }
        return;
    }
    // AH=12h is shared by several subfunctions, so BL is tested too; the others still reach
    // VideoBios.
    if (r.AH == 0x12 && r.BL == 0x10) {
        if (Script.HasEga) {
            r.BH = Script.EgaMode;
            r.BL = 0x03;
        }
        return;
    }
    // The mode and page are fixed, so the column count in AH is the only thing a test can vary
    // here.
    if (r.AH == 0x0F) {
        r.AH = Script.Columns;
        r.AL = 3;
        r.BH = 0;
        return;
    }
    VideoBios(r);
}

void ScriptedEquipment(Registers &r) {
    r.AX = Script.Equipment;
}

// Holding the overrides as members ties the scripted handlers to this object's lifetime. The
// constructor puts the global Script back to its defaults, so answers left by an earlier test
// cannot leak in. Tests must therefore change Script after constructing this, not before.
struct ScriptedMachine {
    IntHandlerOverride Video{0x10, ScriptedVideo};
    IntHandlerOverride Equipment{0x11, ScriptedEquipment};
    ScriptedMachine() { Script = VideoScript(); }
};

// Counts the video BIOS calls by function, and remembers the last scroll.
int VideoCalls[256];
Registers LastScroll;
// AH is counted and the registers are copied before VideoBios runs, because the handler takes them
// by reference and may overwrite them. The counters are cleared by BothPaths::SetUp, but
// LastScroll keeps its value until the next scroll.
void CountingVideo(Registers &r) {
    VideoCalls[r.AH]++;
    if (r.AH == 0x06 || r.AH == 0x07) LastScroll = r;
    VideoBios(r);
}

// A text cell has its attribute in the high byte and its character in the low byte: 'A' in 07h is
// 0741h.
uint16_t Cell(uint8_t ch, uint8_t attr) {
    return uint16_t(attr << 8 | ch);
}

// Screen rows as text, straight from colour memory.
std::string Row(int row) {
    return ScreenRowText(row);
}

// Fills row 1 with 'A' through row 25 with 'Y', so the letter found in a row tells which row it
// came from after a scroll. It writes memory directly, past the window and the access path under
// test.
void FillScreenWithRowLetters() {
    for (int row = 1; row <= 25; row++)
        for (int col = 1; col <= 80; col++)
            WriteMemoryWord(ColourTextSegment, uint16_t(((row - 1) * 80 + col - 1) * 2),
                            Cell(uint8_t('A' + (row - 1)), 0x07));
}

// The door's window: the whole screen but the status bar.
void DoorWindow() {
    SetTextWindow(1, 1, 80, 24);
}

} // namespace

// ------------------------------------------------------------ detection

TEST(DetectDisplay, DefaultFirmwareIsVgaColour) {
    // No ScriptedMachine is installed, so the answers come from VideoBios itself.
    StartTestMachine();
    DetectDisplay();
    EXPECT_EQ(AdapterClass, 8);
    EXPECT_EQ(ScreenColumns, 80);
    EXPECT_EQ(ScreenRows, 25);
    EXPECT_EQ(VideoBuffer.Segment, 0xB800);
    EXPECT_EQ(VideoBuffer.Offset, 0);
}

TEST(DetectDisplay, CombinationCodeTable) {
    StartTestMachine();
    ScriptedMachine m;
    Script.HasCombination = true;
    struct Case {
        uint8_t Code, Class;
        uint16_t Segment;
    };
    // Codes 00h-0Bh become the class unchanged, 0Ch is folded into class 10, and 0Dh and above
    // fall back to class 2. Classes 1, 5, 7 and 11 are the ones with their buffer at B000h.
    const Case cases[] = {
        {0x00, 0, 0xB800},  {0x01, 1, 0xB000}, {0x02, 2, 0xB800},  {0x03, 3, 0xB800},
        {0x04, 4, 0xB800},  {0x05, 5, 0xB000}, {0x06, 6, 0xB800},  {0x07, 7, 0xB000},
        {0x08, 8, 0xB800},  {0x09, 9, 0xB800}, {0x0A, 10, 0xB800}, {0x0B, 11, 0xB000},
        {0x0C, 10, 0xB800}, {0x0D, 2, 0xB800}, {0x7F, 2, 0xB800},  {0xFF, 2, 0xB800},
    };
    for (const Case &c : cases) {
        Script.CombinationCode = c.Code;
        Script.HasEga = true; // never asked once the combination service answers
        // A monochrome EGA would give class 5, so asking it by mistake shows up in every row of
        // the table but 05h.
        Script.EgaMode = 1;
        DetectDisplay();
        EXPECT_EQ(AdapterClass, c.Class) << "code " << int(c.Code);
        EXPECT_EQ(VideoBuffer.Segment, c.Segment) << "code " << int(c.Code);
    }
}

TEST(DetectDisplay, EgaQueryAndEquipmentListFallbacks) {
    StartTestMachine();
    ScriptedMachine m;
    struct Case {
        bool Ega;
        uint8_t EgaMode;
        uint16_t Equipment;
        uint8_t Class;
        uint16_t Segment;
    };
    // EFh is 1110 1111b: bits 4-5 are 10b, so it counts as 80x25 colour although nearly all the
    // other bits are set.
    const Case cases[] = {
        {true, 0, 0x0030, 4, 0xB800},  // EGA colour (the equipment list is not read)
        {true, 1, 0x0020, 5, 0xB000},  // EGA monochrome
        {false, 0, 0x0030, 1, 0xB000}, // no EGA, initial mode 80x25 monochrome
        {false, 0, 0x0020, 2, 0xB800}, // 80x25 colour
        {false, 0, 0x0010, 2, 0xB800}, // 40x25 colour
        {false, 0, 0x0000, 2, 0xB800}, {false, 0, 0xFF30, 1, 0xB000}, // only bits 4-5 of AL count
        {false, 0, 0x00EF, 2, 0xB800},
    };
    for (const Case &c : cases) {
        Script.HasEga = c.Ega;
        Script.EgaMode = c.EgaMode;
        Script.Equipment = c.Equipment;
        DetectDisplay();
        EXPECT_EQ(AdapterClass, c.Class) << c.Ega << " " << int(c.EgaMode) << " " << c.Equipment;
        EXPECT_EQ(VideoBuffer.Segment, c.Segment);
    }
}

TEST(DetectDisplay, RowsFromTheBiosDataAreaAndClamps) {
    StartTestMachine();
    // The byte is the row count less one. Values 7 to 65 are accepted, giving 8 to 66 rows;
    // anything outside falls back to 25 rather than to the nearest limit. The pairs 6/7 and 65/66
    // pin both edges.
    const uint8_t rowByte[][2] = {{0, 25},  {6, 25},  {7, 8},   {24, 25},  {42, 43},
                                  {49, 50}, {65, 66}, {66, 25}, {0xFF, 25}};
    for (auto &c : rowByte) {
        WriteMemoryByte(BiosDataSegment, BdaRowsMinus1, c[0]);
        DetectDisplay();
        EXPECT_EQ(ScreenRows, c[1]) << "row byte " << int(c[0]);
    }
    WriteMemoryByte(BiosDataSegment, BdaRowsMinus1, 24);
    ScriptedMachine m;
    // Widths from 40 to 132 are kept and the rest become 80. They come from AH=0Fh, which is why
    // the scripted machine is needed for this half only.
    const uint8_t columns[][2] = {{0, 80},    {39, 80},  {40, 40}, {80, 80},
                                  {132, 132}, {133, 80}, {255, 80}};
    for (auto &c : columns) {
        Script.Columns = c[0];
        DetectDisplay();
        EXPECT_EQ(ScreenColumns, c[1]) << "columns " << int(c[0]);
    }
}

// ------------------------------------------------------------ cell access

// Both access paths: direct memory, and the BIOS (direct access switched off,
// or the snow guard on).
enum class Path { Direct, BiosNoDirect, BiosSnow };

class BothPaths : public ::testing::TestWithParam<Path> {
  protected:
    // The path is chosen after DetectDisplay, so the flags set here are the ones the test body
    // runs with. The counters are global and would otherwise carry over from the previous
    // parameter's run.
    void SetUp() override {
        StartTestMachine();
        DetectDisplay();
        // BiosSnow leaves DirectScreen on, so in that run the snow guard alone has to send cell
        // access through the BIOS.
        DirectScreen = GetParam() != Path::BiosNoDirect;
        SnowGuard = GetParam() == Path::BiosSnow;
        for (int &n : VideoCalls)
            n = 0;
    }
    bool Direct() const { return GetParam() == Path::Direct; }
};

INSTANTIATE_TEST_SUITE_P(Paths, BothPaths,
                         ::testing::Values(Path::Direct, Path::BiosNoDirect, Path::BiosSnow),
                         [](const auto &info) {
                             // The returned text becomes part of the test's name, so it must be
                             // unique for each path and hold no spaces or punctuation.
                             switch (info.param) {
                             case Path::Direct: return std::string("Direct");
                             case Path::BiosNoDirect: return std::string("BiosNoDirect");
                             default: return std::string("BiosSnow");
                             }
                         });

TEST_P(BothPaths, CellWrittenReadsBackAndTheCursorStays) {
    IntHandlerOverride counting(0x10, CountingVideo);
    SetScreenCursor(7, 9);
    const uint8_t cells[][2] = {{1, 1}, {80, 25}, {40, 12}, {1, 25}, {80, 1}};
    // Adding 0101h at each step changes both character and attribute (1F41h, 2042h, 2143h and so
    // on), so a value left from the cell before cannot pass for the new one.
    uint16_t value = 0x1F41;
    for (auto &c : cells) {
        WriteCell(c[0], c[1], value);
        EXPECT_EQ(ReadCell(c[0], c[1]), value);
        EXPECT_EQ(ScreenChar(c[0], c[1]), uint8_t(value));
        EXPECT_EQ(ScreenAttr(c[0], c[1]), uint8_t(value >> 8));
        value = uint16_t(value + 0x0101);
    }
    // BIOS functions 08h and 09h work at the cursor, so that path has to move it to each cell and
    // put it back.
    uint8_t col, row;
    GetScreenCursor(col, row);
    EXPECT_EQ(col, 7);
    EXPECT_EQ(row, 9);
    if (Direct()) {
        EXPECT_EQ(VideoCalls[0x08] + VideoCalls[0x09], 0);
    } else {
        EXPECT_EQ(VideoCalls[0x09], 5);
        // Each cell is looked at three times, yet only five 08h calls are allowed: ScreenChar and
        // ScreenAttr add none to the count.
        EXPECT_EQ(VideoCalls[0x08], 5);
    }
}

TEST(CellAccess, DirectOffsetsFollowTheScreenWidth) {
    StartTestMachine();
    DetectDisplay();
    WriteCell(1, 1, 0x1234);
    WriteCell(80, 25, 0x5678);
    EXPECT_EQ(ReadMemoryWord(0xB800, 0), 0x1234);
    // The last cell is at ((25 - 1) * 80 + 80 - 1) * 2 = 3998.
    EXPECT_EQ(ReadMemoryWord(0xB800, 3998), 0x5678);
    // A monochrome adapter's cells are at B000h.
    ScreenColumns = 40;
    VideoBuffer = FarAddress{0xB000, 0};
    WriteCell(1, 2, 0x0741);
    // At 40 columns row 2 starts at 40 * 2 = 80; a fixed width of 80 would have put the cell at
    // 160.
    EXPECT_EQ(ReadMemoryWord(0xB000, 80), 0x0741);
    EXPECT_EQ(ReadCell(1, 2), 0x0741);
}

TEST(CellAccess, CursorServicesAreOneBased) {
    StartTestMachine();
    SetScreenCursor(80, 25);
    // The BIOS data area counts from 0, so column 80, row 25 is stored as 79 and 24.
    EXPECT_EQ(ReadMemoryByte(BiosDataSegment, BdaCursorCol), 79);
    EXPECT_EQ(ReadMemoryByte(BiosDataSegment, BdaCursorRow), 24);
    uint8_t col, row;
    GetScreenCursor(col, row);
    EXPECT_EQ(col, 80);
    EXPECT_EQ(row, 25);
}

TEST_P(BothPaths, CellsOutsideTheScreenStayInsideTheMemoryImage) {
    // The caller must pass a cell on the screen; one that does not must not
    // reach outside the PC's memory (the sanitizer build watches this).
    const uint8_t cells[][2] = {{0, 0}, {255, 255}, {0, 1}, {1, 0}, {200, 3}};
    for (auto &c : cells) {
        WriteCell(c[0], c[1], 0x4142);
        (void)ReadCell(c[0], c[1]);
    }
    ScreenColumns = 132;
    // FFFF:FFF0 is linear address 10FFE0h, already past the first megabyte, so adding a cell
    // offset tests the far end of the address range.
    VideoBuffer = FarAddress{0xFFFF, 0xFFF0};
    for (auto &c : cells) {
        WriteCell(c[0], c[1], 0x4142);
        (void)ReadCell(c[0], c[1]);
    }
    uint8_t col, row;
    GetScreenCursor(col, row);
    EXPECT_EQ(col, 1);
    EXPECT_EQ(row, 1);
}

// ------------------------------------------------------------ primitives

TEST_P(BothPaths, ScrollUpClampsToTheWindowBottom) {
    FillScreenWithRowLetters();
    DoorWindow();
    CurrentAttr = 0x1E;
    SetScreenCursor(5, 5);
    // Bottom row 25 is clamped to 24, so rows 5-24 move: row 5 takes 'F', row 23 takes 'X', and
    // row 24 is blanked in CurrentAttr.
    ScrollUp(1, 5, 80, 25, 1);
    EXPECT_EQ(Row(4), std::string(80, 'D'));
    EXPECT_EQ(Row(5), std::string(80, 'F'));
    EXPECT_EQ(Row(23), std::string(80, 'X'));
    EXPECT_EQ(Row(24), std::string(80, ' '));
    EXPECT_EQ(ScreenAttr(80, 24), 0x1E);
    EXPECT_EQ(Row(25), std::string(80, 'Y')); // the status bar row
    EXPECT_EQ(ScreenAttr(1, 25), 0x07);
    uint8_t col, row;
    GetScreenCursor(col, row);
    EXPECT_EQ(col, 5);
    EXPECT_EQ(row, 5);
}

TEST_P(BothPaths, ScrollDownAndLinesZero) {
    FillScreenWithRowLetters();
    DoorWindow();
    CurrentAttr = 0x20;
    // Bottom 30 is clamped to 24. Rows 10 and 11 become blank, old row 10 ('J') lands in row 12,
    // and old row 22 ('V') in row 24; 'W' and 'X' are lost.
    ScrollDown(1, 10, 80, 30, 2);
    EXPECT_EQ(Row(9), std::string(80, 'I'));
    EXPECT_EQ(Row(10), std::string(80, ' '));
    EXPECT_EQ(Row(11), std::string(80, ' '));
    EXPECT_EQ(Row(12), std::string(80, 'J'));
    EXPECT_EQ(Row(24), std::string(80, 'V'));
    EXPECT_EQ(Row(25), std::string(80, 'Y'));
    ScrollUp(3, 1, 4, 2, 0); // lines 0 blanks the rectangle
    EXPECT_EQ(Row(1).substr(0, 5), "AA  A");
    EXPECT_EQ(Row(2).substr(0, 5), "BB  B");
    ScrollDown(1, 3, 2, 3, 0);
    EXPECT_EQ(Row(3).substr(0, 3), "  C");
    EXPECT_EQ(ScreenAttr(1, 3), 0x20);
}

TEST_P(BothPaths, ScrollRectangleIsConvertedIn8Bits) {
    IntHandlerOverride counting(0x10, CountingVideo);
    SetTextWindow(11, 3, 70, 20);
    CurrentAttr = 0x5A;
    // The near corner is not clamped; the far corner is.
    ScrollUp(2, 4, 200, 200, 3);
    EXPECT_EQ(LastScroll.AH, 0x06);
    EXPECT_EQ(LastScroll.AL, 3);
    EXPECT_EQ(LastScroll.CL, 11); // column 2 of the window is screen column 12
    EXPECT_EQ(LastScroll.CH, 5);
    // 200 + 10 = 210 is cut to the window's right edge 70, which is 69 counted from 0; the row
    // goes from 202 to 20 and then 19.
    EXPECT_EQ(LastScroll.DL, 69);
    EXPECT_EQ(LastScroll.DH, 19);
    EXPECT_EQ(LastScroll.BH, 0x5A);
    // 250 + 10 wraps to 4 in 8 bits; and crossed corners are handed on as they are.
    ScrollDown(250, 30, 255, 1, 1);
    EXPECT_EQ(LastScroll.AH, 0x07);
    EXPECT_EQ(LastScroll.CL, 3);
    EXPECT_EQ(LastScroll.CH, 31);
    EXPECT_EQ(LastScroll.DL, 8); // 255 + 10 = 9, below the right edge
    EXPECT_EQ(LastScroll.DH, 2);
    // One BIOS call per scroll is expected for every parameter, Direct included: the direct path
    // covers cells, not scrolling.
    EXPECT_EQ(VideoCalls[0x06] + VideoCalls[0x07], 2);
}

// Found by fuzzing the emulator: an AVATAR scroll with bottom row 0 reached the
// BIOS as row 255 and scrolled the status bar.
TEST_P(BothPaths, FarCornerZeroScrollsNothing) {
    FillScreenWithRowLetters();
    DoorWindow();
    // A far corner of 0 is below the window's edge, so clamping lets it through, and counting from
    // 0 would turn it into 255. The first call has the zero in the row, the second in the column.
    ScrollUp(40, 2, 80, 0, 1);
    ScrollDown(1, 1, 0, 24, 1);
    for (int row = 1; row <= 25; row++)
        EXPECT_EQ(Row(row), std::string(80, char('A' + row - 1))) << "row " << row;
}

TEST_P(BothPaths, FillAreaIsWindowRelative) {
    FillScreenWithRowLetters();
    SetTextWindow(11, 3, 80, 24);
    CurrentAttr = 0x4F;
    SetScreenCursor(2, 2);
    FillArea(1, 1, 2, 1, 0x2A);
    // Window columns 1-2 are screen columns 11-12. The substring starts at column 10, so it shows
    // an untouched cell on each side.
    EXPECT_EQ(Row(3).substr(9, 4), "C**C");
    EXPECT_EQ(ScreenAttr(11, 3), 0x4F);
    EXPECT_EQ(ScreenAttr(12, 3), 0x4F);
    EXPECT_EQ(ScreenAttr(13, 3), 0x07);
    EXPECT_EQ(Row(4), std::string(80, 'D'));
    // Left 250 + 10 wraps to screen column 4; right 255 + 10 to 9.
    FillArea(250, 2, 255, 2, '#');
    EXPECT_EQ(Row(4).substr(0, 10), "DDD######D");
    uint8_t col, row;
    GetScreenCursor(col, row);
    EXPECT_EQ(col, 2);
    EXPECT_EQ(row, 2);
}

TEST_P(BothPaths, FillAreaClampsAndEmptyRectanglesWriteNothing) {
    FillScreenWithRowLetters();
    DoorWindow();
    CurrentAttr = 0x07;
    FillArea(1, 2, 80, 24, ' ');
    EXPECT_EQ(Row(1), std::string(80, 'A'));
    for (int row = 2; row <= 24; row++)
        EXPECT_EQ(Row(row), std::string(80, ' ')) << row;
    EXPECT_EQ(Row(25), std::string(80, 'Y'));
    FillScreenWithRowLetters();
    FillArea(70, 20, 200, 200, '.'); // clamped at column 80, row 24
    EXPECT_EQ(Row(20).substr(68, 12), "T...........");
    EXPECT_EQ(Row(24).substr(68, 12), "X...........");
    EXPECT_EQ(Row(25), std::string(80, 'Y'));
    // Comparing the write count, not the text, also catches a write that happens to leave the
    // screen looking the same.
    uint64_t writes = VideoWriteCount();
    // Three ways to be empty: right before left, bottom before top, and a top row of 30 that only
    // passes the bottom once that is clamped to 24.
    FillArea(5, 1, 4, 1, '!');
    FillArea(1, 5, 80, 4, '!');
    FillArea(1, 30, 80, 200, '!'); // top below the clamped bottom
    EXPECT_EQ(VideoWriteCount(), writes);
}

// Row 2 of the screen holds these 80 distinct characters in attribute 07h.
const std::string TestRow =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-=+[]<>?";

// Restores text and attribute 07h together, so each edit starts from a known row and any cell
// found in another attribute was written by that edit. The offset 160 is the start of row 2.
void PutTestRow() {
    for (int c = 1; c <= 80; c++)
        WriteMemoryWord(ColourTextSegment, uint16_t((c - 1) * 2 + 160),
                        Cell(uint8_t(TestRow[c - 1]), 0x07));
}

TEST_P(BothPaths, DeleteCharStopsAtTheWindowRightEdge) {
    const std::string &row = TestRow;
    ASSERT_EQ(row.size(), 80u);
    auto put = PutTestRow;
    DoorWindow();
    CurrentAttr = 0x30;
    SetScreenCursor(3, 3);
    put();
    DeleteChar(80, 2);
    EXPECT_EQ(Row(2), row.substr(0, 79) + " ");
    EXPECT_EQ(ScreenAttr(80, 2), 0x30);
    EXPECT_EQ(ScreenAttr(79, 2), 0x07);
    put();
    DeleteChar(1, 2);
    EXPECT_EQ(Row(2), row.substr(1) + " ");
    put();
    DeleteChar(120, 2); // beyond R: nothing moves, the space still goes to R
    EXPECT_EQ(Row(2), row.substr(0, 79) + " ");
    // With a narrower window only its part of the row moves.
    SetTextWindow(1, 1, 10, 24);
    // Set again after the window change, so the final check does not depend on what SetTextWindow
    // does to the cursor.
    SetScreenCursor(3, 3);
    put();
    DeleteChar(5, 2);
    // 'e' goes, "fghij" closes up, the space lands in column 10, and 'k' in column 11 stays put
    // because it is outside the window.
    EXPECT_EQ(Row(2).substr(0, 12), "abcdfghij kl");
    uint8_t col, r;
    GetScreenCursor(col, r);
    EXPECT_EQ(col, 3);
    EXPECT_EQ(r, 3);
}

TEST_P(BothPaths, InsertCharLosesTheCellAtTheRightEdge) {
    const std::string &row = TestRow;
    auto put = PutTestRow;
    DoorWindow();
    CurrentAttr = 0x30;
    SetScreenCursor(3, 3);
    put();
    InsertChar(80, 2, '*');
    EXPECT_EQ(Row(2), row.substr(0, 79) + "*");
    EXPECT_EQ(ScreenAttr(80, 2), 0x30);
    put();
    InsertChar(1, 2, '*');
    // The row moves right by one and its last character, '?', drops off the edge.
    EXPECT_EQ(Row(2), "*" + row.substr(0, 79));
    EXPECT_EQ(ScreenAttr(1, 2), 0x30);
    // The moved 'a' brings its own attribute along; only the inserted cell takes CurrentAttr.
    EXPECT_EQ(ScreenAttr(2, 2), 0x07);
    put();
    SetTextWindow(1, 1, 70, 24);
    InsertChar(75, 2, '*'); // beyond R: nothing moves, the character goes at column 75
    // This differs from DeleteChar, which puts its space at the right edge when the column is
    // beyond it.
    EXPECT_EQ(Row(2), row.substr(0, 74) + "*" + row.substr(75));
    put();
    SetTextWindow(1, 1, 10, 24);
    SetScreenCursor(3, 3);
    InsertChar(5, 2, '*');
    // 'j' was in column 10, the window's edge, and is the cell that is lost; "kl" outside the
    // window does not move.
    EXPECT_EQ(Row(2).substr(0, 12), "abcd*efghikl");
    uint8_t col, r;
    GetScreenCursor(col, r);
    EXPECT_EQ(col, 3);
    EXPECT_EQ(r, 3);
}
