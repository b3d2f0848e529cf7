// The local terminal emulator on the test machine: byte streams in, video
// memory, cursor and attributes out, music observed on the recording speaker.
#include "emu/ansi_emu.h"
#include "music/music_play.h"
#include "platform/pc/console.h"
#include "platform/pc/memory.h"
#include "platform/testing/test_machine.h"
#include "screen/screen_io.h"
#include "wall/wall_main.h"
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// White on red in PC attribute form: foreground Fh in the low four bits, background 4 above them.
// StatusBarIntact checks this attribute as well as the '#', so a cell that was only recoloured
// counts as damage too.
constexpr uint8_t BarAttr = 0x4F;

// A fresh machine as the door runs it, started as the program starts (the
// emulator and the music player at their start values), then with the
// window at rows 1-24, a status bar of '#' in 4Fh on row 25, the rest blank
// in 07h, and the emulator's start colour current.
Platform::Testing::TestMachine &StartEmuMachine() {
    // The callers copy what they need out of the returned machine (see Tones and Observe) before
    // they call this again, because the next call starts the machine anew.
    Platform::Testing::TestMachine &m = Platform::Testing::StartTestMachine();
    WallMain::StartModules();
    // The window covers all 25 rows at first so that the clearing below reaches the bar's row as
    // well.
    Platform::Pc::SetTextWindow(1, 1, 80, 25);
    // Blanks are laid down in 07h and not in the emulator's start colour 3. That lets a test tell
    // a cell the emulator wrote (3) from one it left alone (07h).
    Platform::Pc::CurrentAttr = 0x07;
    Platform::Pc::ClearWindow();
    // A cell is one 16-bit word with the attribute in the high byte and the character in the low
    // one, so '#' (23h) in 4Fh is written as 4F23h.
    for (uint8_t col = 1; col <= 80; col++)
        ScreenIO::WriteCell(col, 25, uint16_t(BarAttr << 8 | '#'));
    // From here on the window ends at row 24, so scrolling and clearing within it stop above the
    // bar. This has to follow the clearing, which needed the full height.
    Platform::Pc::SetTextWindow(1, 1, 80, 24);
    // The attribute has to be set again because the clearing changed it to 07h. CurrentAttr and
    // EmuAttr are two separate values, and the tests below rely on commands that change one
    // without the other.
    Platform::Pc::CurrentAttr = AnsiEmu::Emu.EmuAttr;
    return m;
}

// Sends the bytes one at a time, which is the reference way of feeding that the block tests
// compare against. Taking a std::string lets a stream hold zero bytes, but a literal containing
// \x00 needs the s suffix, or it would end at the first zero.
void Feed(const std::string &s) {
    // The cast keeps bytes from 80h up in the range 128 to 255 where plain char is signed.
    for (char c : s)
        AnsiEmu::EmuChar(uint8_t(c));
}

// The length decides how much of the row is compared. Expected texts often end in a blank for this
// reason: "Hi " also shows that nothing was written after the i.
std::string RowText(int row, size_t length) {
    return Platform::Testing::ScreenRowText(row).substr(0, length);
}

bool StatusBarIntact() {
    for (int col = 1; col <= 80; col++)
        if (Platform::Testing::ScreenChar(col, 25) != '#' ||
            Platform::Testing::ScreenAttr(col, 25) != BarAttr)
            return false;
    return true;
}

// Row first and then column, both counted from 1, as the H command takes them: Goto(3, 7) gives
// ESC [3;7H. The move goes through the emulator itself, so it works only while the parser is in
// its text state, and a target outside the window leaves the cursor where it was.
std::string Goto(int row, int col) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}

// Rows 1 to rows, each of ten copies of its own letter: row 1 AAAAAAAAAA,
// row 2 BBBBBBBBBB and so on.
std::string LetterRows(int rows) {
    std::string s;
    // Each row is placed by its own H command, so no line feed can scroll the screen.
    // LetterRows(24) ends with XXXXXXXXXX on row 24 and the cursor on column 11 of that row. Past
    // 26 rows the characters would no longer be letters.
    for (int r = 1; r <= rows; r++)
        s += Goto(r, 1) + std::string(10, char('A' + r - 1));
    return s;
}

struct Cell {
    // Column before row, the reverse of Goto: {10, 5, 'Q', 0x1F} is column 10 of row 5.
    int Col, Row;
    int Char; // -1: not checked
    int Attr; // -1: not checked
};

// A case sets only the fields it is about, and the defaults switch the other checks off. The cases
// use designated initialisers, so the fields must be named in the order they are declared here.
struct ScreenCase {
    const char *Name;
    std::string Stream;
    int Col = 0, Row = 0;                               // expected cursor; 0: not checked
    std::vector<std::pair<int, std::string>> Rows = {}; // row, its leading text
    std::vector<Cell> Cells = {};
    // -1 stands for unchecked because 0 is a real attribute, black on black.
    int EmuAttr = -1, CurrentAttr = -1;
    // Three-valued: -1 is not checked, 0 expects insert mode off and 1 expects it on.
    int InsertMode = -1;
};

// Runs every case on a machine of its own, so cursor, colours, insert mode and saved position
// cannot carry over from one case to the next. Failures are reported but do not stop the remaining
// cases.
void RunCases(const std::vector<ScreenCase> &cases) {
    for (const ScreenCase &c : cases) {
        SCOPED_TRACE(c.Name);
        StartEmuMachine();
        Feed(c.Stream);
        if (c.Col) {
            EXPECT_EQ(Platform::Pc::CursorCol(), c.Col);
        }
        if (c.Row) {
            EXPECT_EQ(Platform::Pc::CursorRow(), c.Row);
        }
        // Only as many characters as the expected text has are compared. A case that wants the
        // whole row blank therefore has to give all 80 columns, as Blank80 does.
        for (const auto &[row, text] : c.Rows) {
            EXPECT_EQ(RowText(row, text.size()), text) << "row " << row;
        }
        for (const Cell &e : c.Cells) {
            if (e.Char >= 0) {
                EXPECT_EQ(Platform::Testing::ScreenChar(e.Col, e.Row), e.Char)
                    << "char at " << e.Col << "," << e.Row;
            }
            if (e.Attr >= 0) {
                EXPECT_EQ(Platform::Testing::ScreenAttr(e.Col, e.Row), e.Attr)
                    << "attr at " << e.Col << "," << e.Row;
            }
        }
        if (c.EmuAttr >= 0) {
            EXPECT_EQ(AnsiEmu::Emu.EmuAttr, c.EmuAttr);
        }
        if (c.CurrentAttr >= 0) {
            EXPECT_EQ(Platform::Pc::CurrentAttr, c.CurrentAttr);
        }
        if (c.InsertMode >= 0) {
            EXPECT_EQ(AnsiEmu::Emu.InsertMode, c.InsertMode == 1);
        }
        // These two checks apply to every case without being asked for. A stream must therefore
        // end with its last sequence complete, and whatever it does on screen it must leave row 25
        // alone.
        EXPECT_EQ(AnsiEmu::Emu.State, AnsiEmu::Text);
        EXPECT_TRUE(StatusBarIntact());
    }
}

const std::string Blank80(80, ' ');

TEST(AnsiEmu, StartValues) {
    StartEmuMachine();
    EXPECT_EQ(AnsiEmu::Emu.EmuAttr, 3);
    EXPECT_EQ(Platform::Pc::CurrentAttr, 3);
    Feed("Hi");
    EXPECT_EQ(RowText(1, 3), "Hi ");
    EXPECT_EQ(Platform::Testing::ScreenAttr(1, 1), 3);
    EXPECT_EQ(Platform::Pc::CursorCol(), 3);
}

// An ESC is held back until the next byte decides. With ESC ESC [1m the second ESC makes the first
// one show as a glyph and then opens the sequence, which adds bright: 03h becomes 0Bh. An ESC
// inside CSI shows ESC and [ but loses the digits collected so far. The ? in ESC [?25h is just
// such an unknown byte: it ends the sequence, and 25h comes out as text.
TEST(AnsiEmu, EscapeAndCsiParsing) {
    // Some literals are split before a letter because a hex escape takes every hex digit that
    // follows it. Written in one piece, "\x1ea" would be a single escape and not 1Eh followed by
    // 'a'.
    RunCases({
        {.Name = "ESC ESC [1m shows one ESC glyph, then bright",
         .Stream = "\x1b\x1b[1mA",
         .Col = 3,
         .Row = 1,
         .Cells = {{1, 1, 0x1B, 0x03}, {2, 1, 'A', 0x0B}},
         .EmuAttr = 0x0B,
         .CurrentAttr = 0x0B},
        {.Name = "ESC and another byte show both",
         .Stream = "\x1bQ",
         .Col = 3,
         .Cells = {{1, 1, 0x1B, -1}, {2, 1, 'Q', -1}}},
        {.Name = "ESC inside CSI shows ESC [ and starts over",
         .Stream = "\x1b[12\x1b[1mZ",
         .Cells = {{1, 1, 0x1B, 3}, {2, 1, '[', 3}, {3, 1, 'Z', 0x0B}, {4, 1, ' ', -1}}},
        {.Name = "an unknown byte abandons CSI and is dropped",
         .Stream = "\x1b[12xab",
         .Rows = {{1, "ab "}}},
        {.Name = "ESC[?25h shows 25h", .Stream = "\x1b[?25h", .Col = 4, .Rows = {{1, "25h "}}},
        {.Name = "ESC FF resets without showing the ESC",
         .Stream = "xyz\x1b\x0c",
         .Col = 1,
         .Row = 1,
         .Rows = {{1, "   "}}},
        {.Name = "ESC ^Y shows ESC, then repeats",
         .Stream = "\x1b\x19q\x02",
         .Rows = {{1, "\x1bqq "}}},
        {.Name = "ESC ^V shows ESC, then takes the command",
         .Stream = "\x1b\x16\x01\x1e"
                   "a",
         .Cells = {{1, 1, 0x1B, 3}, {2, 1, 'a', 0x1E}}},
    });
}

// A relative move whose target lies outside the window is not shortened to reach the edge; the
// cursor stays put. 5A on row 6 reaches row 1, but on row 3 it does nothing. Targets are reckoned
// in one byte before that test: 250C from column 10 gives 260, which is 4, and 300C gives 310,
// which is 54. Likewise row 281 becomes 25, the bar's row, and is refused.
TEST(AnsiEmu, CursorMovesClampAndWrap) {
    // Tab stops are the multiples of 8 up to 72. From 72 the tab does not go to column 80 but to
    // column 1 of the next row, and on row 24 that scrolls the window by one line.
    RunCases({
        {.Name = "5A on row 3 stays", .Stream = Goto(3, 7) + "\x1b[5A", .Col = 7, .Row = 3},
        {.Name = "5A on row 6 goes to row 1", .Stream = Goto(6, 7) + "\x1b[5A", .Col = 7, .Row = 1},
        {.Name = "A defaults to 1", .Stream = Goto(6, 7) + "\x1b[A", .Row = 5},
        {.Name = "0A counts as 1", .Stream = Goto(6, 7) + "\x1b[0A", .Row = 5},
        {.Name = "3D on column 3 stays", .Stream = Goto(4, 3) + "\x1b[3D", .Col = 3, .Row = 4},
        {.Name = "2D on column 3 goes to 1", .Stream = Goto(4, 3) + "\x1b[2D", .Col = 1},
        {.Name = "100C on column 10 stays", .Stream = Goto(2, 10) + "\x1b[100C", .Col = 10},
        {.Name = "300C from 10 to 54", .Stream = Goto(2, 10) + "\x1b[300C", .Col = 54, .Row = 2},
        {.Name = "250C from 10 wraps to 4", .Stream = Goto(2, 10) + "\x1b[250C", .Col = 4},
        {.Name = "C to the last column", .Stream = Goto(2, 10) + "\x1b[70C", .Col = 80},
        {.Name = "B below the window stays", .Stream = Goto(22, 5) + "\x1b[3B", .Row = 22},
        {.Name = "B to the bottom row", .Stream = Goto(22, 5) + "\x1b[2B", .Row = 24},
        {.Name = "250B from row 10 wraps to 4", .Stream = Goto(10, 5) + "\x1b[250B", .Row = 4},
        {.Name = "H homes", .Stream = Goto(5, 5) + "\x1b[H", .Col = 1, .Row = 1},
        {.Name = "0;0H homes", .Stream = Goto(5, 5) + "\x1b[0;0H", .Col = 1, .Row = 1},
        {.Name = ";5H is row 1 column 5", .Stream = Goto(5, 9) + "\x1b[;5H", .Col = 5, .Row = 1},
        {.Name = "7H is row 7 column 1", .Stream = "\x1b[7H", .Col = 1, .Row = 7},
        {.Name = "f like H", .Stream = "\x1b[3;9f", .Col = 9, .Row = 3},
        {.Name = "25;1H stays (status bar row)",
         .Stream = Goto(5, 5) + "\x1b[25;1H" + "x",
         .Col = 6,
         .Row = 5},
        {.Name = "1;81H stays", .Stream = Goto(5, 5) + "\x1b[1;81H", .Col = 5, .Row = 5},
        {.Name = "281;1H wraps to row 25 and stays",
         .Stream = Goto(5, 5) + "\x1b[281;1H",
         .Col = 5,
         .Row = 5},
        {.Name = "s, moves, u",
         .Stream = Goto(7, 9) + "\x1b[s\x1b[H\x1b[3B\x1b[u",
         .Col = 9,
         .Row = 7},
        {.Name = "u with nothing saved stays", .Stream = Goto(7, 9) + "\x1b[u", .Col = 9, .Row = 7},
        {.Name = "TAB from 1 to 8", .Stream = "\t", .Col = 8, .Row = 1},
        {.Name = "TAB from 8 to 16", .Stream = Goto(3, 8) + "\t", .Col = 16, .Row = 3},
        {.Name = "TAB from 71 to 72", .Stream = Goto(3, 71) + "\t", .Col = 72, .Row = 3},
        {.Name = "TAB from 72 to the next row", .Stream = Goto(3, 72) + "\t", .Col = 1, .Row = 4},
        {.Name = "TAB from 72 on the bottom row scrolls",
         .Stream = Goto(24, 1) + "bottom" + Goto(24, 72) + "\t",
         .Col = 1,
         .Row = 24,
         .Rows = {{23, "bottom"}, {24, Blank80}}},
    });
}

// ANSI and the PC number the colours with red and blue exchanged: 31 is PC colour 4 and 34 is 1.
// Code 7 swaps the two colours but leaves bright and blink in place, so 1Eh (yellow 6 plus bright
// 8, on blue 1) becomes 69h: blue 1 plus bright 8, on 6. Code 8 sets both colours to 0 and also
// keeps those two bits, which gives 08h.
TEST(AnsiEmu, Colours) {
    const std::string yellowOnBlue = "\x1b[0;1;33;44m"; // 1Eh
    // Parameters are bytes, so 287 is 31. After the tenth parameter a semicolon no longer opens a
    // new one, and the digits go on in the tenth: 10;11 is read as 1011, which is 243 in a byte,
    // and 3;1 as 31. In the eleven-code case the attribute runs from 03h through 0Bh (1), 09h (4),
    // 89h (5) and 98h (7) to 88h (8).
    RunCases({
        {.Name = "m is code 0", .Stream = "\x1b[1;31m\x1b[m", .EmuAttr = 0x07, .CurrentAttr = 0x07},
        {.Name = "0;1;31;44m",
         .Stream = "\x1b[0;1;31;44mx",
         .Cells = {{1, 1, 'x', 0x1C}},
         .EmuAttr = 0x1C},
        {.Name = "yellow on blue", .Stream = yellowOnBlue, .EmuAttr = 0x1E},
        {.Name = "7 exchanges",
         .Stream = yellowOnBlue + "\x1b[7m",
         .EmuAttr = 0x69,
         .CurrentAttr = 0x69},
        {.Name = "8 blacks out", .Stream = yellowOnBlue + "\x1b[8m", .EmuAttr = 0x08},
        {.Name = "2 changes nothing", .Stream = yellowOnBlue + "\x1b[2m", .EmuAttr = 0x1E},
        {.Name = "4 is blue, bright kept", .Stream = yellowOnBlue + "\x1b[4m", .EmuAttr = 0x19},
        {.Name = "34 is blue too", .Stream = yellowOnBlue + "\x1b[34m", .EmuAttr = 0x19},
        {.Name = "5 blinks", .Stream = yellowOnBlue + "\x1b[5m", .EmuAttr = 0x9E},
        {.Name = "7 keeps blink and bright", .Stream = "\x1b[0;5;1;32;41m\x1b[7m", .EmuAttr = 0xAC},
        {.Name = "every ANSI colour",
         .Stream = "\x1b[30ma\x1b[31mb\x1b[32mc\x1b[33md\x1b[34me\x1b[35mf\x1b[36mg\x1b[37mh",
         .Cells = {{1, 1, 'a', 0},
                   {2, 1, 'b', 4},
                   {3, 1, 'c', 2},
                   {4, 1, 'd', 6},
                   {5, 1, 'e', 1},
                   {6, 1, 'f', 5},
                   {7, 1, 'g', 3},
                   {8, 1, 'h', 7}}},
        {.Name = "backgrounds keep the foreground", .Stream = "\x1b[0;1;46m", .EmuAttr = 0x3F},
        {.Name = "287 wraps to 31", .Stream = "\x1b[0m\x1b[287m", .EmuAttr = 0x04},
        {.Name = "eleven codes: the tenth takes 10 and 11 (243)",
         .Stream = "\x1b[1;2;3;4;5;6;7;8;9;10;11m",
         .EmuAttr = 0x88},
        {.Name = "a tenth parameter folding 3 and 1 into 31",
         .Stream = "\x1b[0;0;0;0;0;0;0;0;0;3;1m",
         .EmuAttr = 0x04},
        {.Name = "m copies EmuAttr over an area attribute",
         .Stream = "\x1b[0;32m\x16\x0c\x5f\x00\x00"
                   "a\x1b[mb"s,
         .Cells = {{1, 1, 'a', 0x5F}, {2, 1, 'b', 0x07}},
         .EmuAttr = 0x07,
         .CurrentAttr = 0x07},
    });
}

// The erase commands do not share one attribute. 2J blanks in EmuAttr, K in CurrentAttr, and FF in
// the start colour 3. The first case pulls the two attributes apart with ^V^L, which sets
// CurrentAttr to 2Eh and leaves EmuAttr at 09h; the blanks must then come out in 09h, and
// CurrentAttr must be 09h afterwards.
TEST(AnsiEmu, EraseCommands) {
    // With a different letter on each row, a row that was cleared or moved by mistake can be told
    // from its neighbours.
    const std::string rows = LetterRows(24);
    RunCases({
        {.Name = "2J clears in EmuAttr, not CurrentAttr, and homes",
         .Stream = rows + "\x1b[0;1;34m\x16\x0c\x2e\x00\x00"
                          "\x1b[5;5H\x1b[2J"s,
         .Col = 1,
         .Row = 1,
         .Rows = {{1, Blank80}, {24, Blank80}},
         .Cells = {{1, 1, ' ', 0x09}, {80, 24, ' ', 0x09}},
         .CurrentAttr = 0x09},
        {.Name = "J on the last row clears only the rest of it",
         .Stream = rows + Goto(24, 5) + "\x1b[J",
         .Col = 5,
         .Row = 24,
         .Rows = {{23, "WWWWWWWWWW"}, {24, "XXXX" + std::string(76, ' ')}}},
        {.Name = "0J clears from the cursor down",
         .Stream = rows + Goto(3, 4) + "\x1b[0J",
         .Col = 4,
         .Row = 3,
         .Rows = {{2, "BBBBBBBBBB"}, {3, "CCC       "}, {4, Blank80}, {24, Blank80}}},
        {.Name = "1J clears above and before the cursor, not the cursor cell",
         .Stream = rows + Goto(3, 4) + "\x1b[1J",
         .Col = 4,
         .Row = 3,
         .Rows = {{1, Blank80}, {2, Blank80}, {3, "   CCCCCCC"}, {4, "DDDDDDDDDD"}}},
        {.Name = "1J on row 1 column 1 changes nothing",
         .Stream = rows + Goto(1, 1) + "\x1b[1J",
         .Rows = {{1, "AAAAAAAAAA"}}},
        {.Name = "3J does nothing",
         .Stream = rows + Goto(3, 4) + "\x1b[3J",
         .Rows = {{3, "CCCCCCCCCC"}}},
        {.Name = "K clears to the line's end",
         .Stream = rows + Goto(3, 4) + "\x1b[K",
         .Col = 4,
         .Rows = {{2, "BBBBBBBBBB"}, {3, "CCC       "}, {4, "DDDDDDDDDD"}}},
        {.Name = "1K clears before the cursor",
         .Stream = rows + Goto(3, 4) + "\x1b[1K",
         .Col = 4,
         .Rows = {{3, "   CCCCCCC"}}},
        {.Name = "2K clears the row",
         .Stream = rows + Goto(3, 4) + "\x1b[2K",
         .Col = 4,
         .Rows = {{2, "BBBBBBBBBB"}, {3, Blank80}, {4, "DDDDDDDDDD"}}},
        {.Name = "5K does nothing",
         .Stream = rows + Goto(3, 4) + "\x1b[5K",
         .Rows = {{3, "CCCCCCCCCC"}}},
        {.Name = "K blanks in CurrentAttr",
         .Stream = Goto(3, 4) + "\x1b[0;44m\x1b[K",
         .Cells = {{4, 3, ' ', 0x17}, {80, 3, ' ', 0x17}, {3, 3, ' ', 0x07}}},
        {.Name = "FF clears in 3, resets the attributes and insert mode, keeps s",
         .Stream = rows + Goto(5, 6) +
                   "\x1b[s\x1b[1;31m\x16\x09"
                   "ab\x0c"s,
         .Col = 1,
         .Row = 1,
         .Rows = {{1, Blank80}, {5, Blank80}, {24, Blank80}},
         .Cells = {{1, 1, ' ', 3}, {80, 24, ' ', 3}},
         .EmuAttr = 3,
         .CurrentAttr = 3,
         .InsertMode = 0},
        {.Name = "FF keeps the saved position",
         .Stream = Goto(5, 6) + "\x1b[s\x0c\x1b[u",
         .Col = 6,
         .Row = 5},
    });
}

// L and M do not work on the same row. L opens a line at the cursor's row, while M removes lines
// starting below it: with the cursor on row 2, 3M takes out C, D and E, so F arrives on row 3 and
// X moves from row 24 to row 21. On row 24 there is nothing below, and M changes nothing.
TEST(AnsiEmu, LinesAndCharacters) {
    const std::string rows = LetterRows(24);
    // The parameter decides what M means. ESC [M and ESC [0M open music capture, while 1M and even
    // ;M delete one line. The music cases end the capture with !, which is swallowed, so the Z
    // after it lands at the cursor.
    RunCases({
        {.Name = "L inserts a line at the cursor row",
         .Stream = rows + Goto(2, 3) + "\x1b[L",
         .Col = 3,
         .Row = 2,
         .Rows = {{1, "AAAAAAAAAA"}, {2, Blank80}, {3, "BBBBBBBBBB"}, {24, "WWWWWWWWWW"}}},
        {.Name = "2L inserts two",
         .Stream = rows + Goto(2, 3) + "\x1b[2L",
         .Rows = {{2, Blank80}, {3, Blank80}, {4, "BBBBBBBBBB"}, {24, "VVVVVVVVVV"}}},
        {.Name = "L on the bottom row blanks it",
         .Stream = rows + Goto(24, 3) + "\x1b[L",
         .Rows = {{23, "WWWWWWWWWW"}, {24, Blank80}}},
        {.Name = "1M deletes the line below the cursor",
         .Stream = rows + Goto(2, 3) + "\x1b[1M",
         .Col = 3,
         .Row = 2,
         .Rows = {{2, "BBBBBBBBBB"}, {3, "DDDDDDDDDD"}, {23, "XXXXXXXXXX"}, {24, Blank80}}},
        {.Name = ";M deletes one line too",
         .Stream = rows + Goto(2, 3) + "\x1b[;M",
         .Rows = {{2, "BBBBBBBBBB"}, {3, "DDDDDDDDDD"}, {24, Blank80}}},
        {.Name = "3M deletes three",
         .Stream = rows + Goto(2, 3) + "\x1b[3M",
         .Rows = {{3, "FFFFFFFFFF"}, {21, "XXXXXXXXXX"}, {22, Blank80}, {24, Blank80}}},
        {.Name = "M on the bottom row changes nothing",
         .Stream = rows + Goto(24, 3) + "\x1b[2M",
         .Rows = {{23, "WWWWWWWWWW"}, {24, "XXXXXXXXXX"}}},
        {.Name = "M starts music: the bytes after it are not shown",
         .Stream = rows + Goto(2, 3) + "\x1b[M!Z",
         .Col = 4,
         .Rows = {{2, "BBZBBBBBBB"}, {3, "CCCCCCCCCC"}}},
        {.Name = "0M starts music too",
         .Stream = rows + Goto(2, 3) + "\x1b[0M!Z",
         .Rows = {{2, "BBZBBBBBBB"}, {3, "CCCCCCCCCC"}}},
        {.Name = "P deletes at the cursor",
         .Stream = Goto(1, 1) + "abcdef" + Goto(1, 2) + "\x1b[P",
         .Col = 2,
         .Rows = {{1, "acdef  "}}},
        {.Name = "3P deletes three",
         .Stream = Goto(1, 1) + "abcdef" + Goto(1, 2) + "\x1b[3P",
         .Rows = {{1, "aef  "}}},
        {.Name = "P pulls in a blank at the right edge in CurrentAttr",
         .Stream = Goto(1, 80) + "z\x1b[0;41m" + Goto(1, 1) + "\x1b[P",
         .Cells = {{79, 1, 'z', 3}, {80, 1, ' ', 0x47}}},
        {.Name = "@ inserts a blank",
         .Stream = Goto(1, 1) + "abcdef" + Goto(1, 2) + "\x1b[@",
         .Col = 2,
         .Rows = {{1, "a bcdef "}}},
        {.Name = "2@ inserts two and loses the right edge",
         .Stream = "abc" + Goto(1, 79) + "yz" + Goto(1, 1) + "\x1b[2@",
         .Col = 1,
         .Rows = {{1, "  abc "}},
         .Cells = {{80, 1, ' ', -1}}},
    });
}

// ^Y takes a character and then a count; ^V takes a command byte and then that command's data.
// Bytes expected as data are not interpreted on arrival, so ESC, ^V or ^Y can be the repeated
// character and ESC can be an attribute. An unknown byte after ^V is dropped and the parser still
// waits for a command, which is why ^V X ^A 1Eh sets the attribute.
TEST(AnsiEmu, AvatarRepeatAndAttributes) {
    // Repeated characters go through the normal output path. CR performs a carriage return, and
    // insert mode shifts for each copy: three x put before xyz give xxxxyz.
    RunCases({
        {.Name = "^Y A 3 shows AAA",
         .Stream = "\x19"
                   "A\x03",
         .Col = 4,
         .Rows = {{1, "AAA "}}},
        {.Name = "^Y A 0 shows nothing",
         .Stream = "\x19"
                   "A\x00"
                   "b"s,
         .Rows = {{1, "b "}}},
        {.Name = "^Y ESC 2 shows two ESC glyphs",
         .Stream = "\x19\x1b\x02Z",
         .Rows = {{1, "\x1b\x1bZ "}}},
        {.Name = "^Y of ^V and ^Y are glyphs",
         .Stream = "\x19\x16\x01\x19\x19\x02",
         .Rows = {{1, "\x16\x19\x19 "}}},
        {.Name = "^Y CR performs CR", .Stream = "abc\x19\x0d\x01Z", .Col = 2, .Rows = {{1, "Zbc"}}},
        {.Name = "^Y repeats with insert mode on",
         .Stream = "xyz\x1b[1;1H\x16\x09\x19x\x03",
         .Col = 4,
         .Rows = {{1, "xxxxyz "}},
         .InsertMode = 1},
        {.Name = "^V^A sets both attributes and ends insert mode",
         .Stream = "\x16\x09\x16\x01\x1e"
                   "a",
         .Cells = {{1, 1, 'a', 0x1E}},
         .EmuAttr = 0x1E,
         .CurrentAttr = 0x1E,
         .InsertMode = 0},
        {.Name = "^V^B blinks",
         .Stream = "\x16\x01\x1e\x16\x02",
         .EmuAttr = 0x9E,
         .CurrentAttr = 0x9E},
        {.Name = "^V X is dropped, then ^A",
         .Stream = "\x16X\x01\x1e"
                   "a",
         .Col = 2,
         .Cells = {{1, 1, 'a', 0x1E}},
         .EmuAttr = 0x1E},
        {.Name = "^V^A takes ESC as data",
         .Stream = "\x16\x01\x1b"
                   "a",
         .Cells = {{1, 1, 'a', 0x1B}}},
    });
}

// ^V commands such as ^A, ^C and ^J switch insert mode off, while ANSI sequences and ^Y leave it
// on. The single-step moves stop at the window's edges without wrapping or scrolling. ^V^H takes
// row and then column and ignores a position with a zero in it, whereas ESC [0;0H treats zeros as
// 1 and homes.
TEST(AnsiEmu, AvatarCursorAndInsertMode) {
    // In the CR case the row is shifted before the control is carried out. With xyz and the cursor
    // on column 2 the opened cell holds the byte 0Dh, y and z move right, and only then does the
    // cursor go to column 1.
    RunCases({
        {.Name = "^V^C on row 1", .Stream = Goto(1, 5) + "\x16\x03", .Col = 5, .Row = 1},
        {.Name = "^V^C up", .Stream = Goto(4, 5) + "\x16\x03", .Col = 5, .Row = 3},
        {.Name = "^V^D down", .Stream = Goto(4, 5) + "\x16\x04", .Col = 5, .Row = 5},
        {.Name = "^V^D on row 24 does not scroll",
         .Stream = Goto(1, 1) + "top" + Goto(24, 5) + "\x16\x04",
         .Col = 5,
         .Row = 24,
         .Rows = {{1, "top"}}},
        {.Name = "^V^E right", .Stream = Goto(4, 5) + "\x16\x05", .Col = 6, .Row = 4},
        {.Name = "^V^E on column 80 does not wrap",
         .Stream = Goto(4, 80) + "\x16\x05",
         .Col = 80,
         .Row = 4},
        {.Name = "^V^F on column 1", .Stream = Goto(4, 1) + "\x16\x06", .Col = 1, .Row = 4},
        {.Name = "^V^F left", .Stream = Goto(4, 9) + "\x16\x06", .Col = 8, .Row = 4},
        {.Name = "^V^G clears to the line's end",
         .Stream = "abcdef" + Goto(1, 3) + "\x16\x07",
         .Col = 3,
         .Rows = {{1, "ab    "}}},
        {.Name = "^V^H 5 10", .Stream = "\x16\x08\x05\x0a", .Col = 10, .Row = 5},
        {.Name = "^V^H 0 5 stays", .Stream = Goto(3, 3) + "\x16\x08\x00\x05"s, .Col = 3, .Row = 3},
        {.Name = "^V^H 5 0 stays", .Stream = Goto(3, 3) + "\x16\x08\x05\x00"s, .Col = 3, .Row = 3},
        {.Name = "^V^H to row 25 stays",
         .Stream = Goto(3, 3) + "\x16\x08\x19\x01",
         .Col = 3,
         .Row = 3},
        {.Name = "^V^H 24 80", .Stream = "\x16\x08\x18\x50", .Col = 80, .Row = 24},
        {.Name = "^V^I AB before xyz gives ABxyz",
         .Stream = "xyz" + Goto(1, 1) +
                   "\x16\x09"
                   "AB",
         .Col = 3,
         .Rows = {{1, "ABxyz "}},
         .InsertMode = 1},
        {.Name = "^V^C ends insert mode",
         .Stream = "xyz" + Goto(2, 1) +
                   "\x16\x09"
                   "AB\x16\x03" +
                   Goto(1, 1) + "Q",
         .Rows = {{1, "Qyz "}},
         .InsertMode = 0},
        {.Name = "insert mode shifts under CR too",
         .Stream = "xyz" + Goto(1, 2) + "\x16\x09\r",
         .Col = 1,
         .Rows = {{1, "x\ryz"}}},
        {.Name = "ANSI and ^Y leave insert mode on",
         .Stream = "\x16\x09\x1b[1m\x19q\x01",
         .InsertMode = 1},
        {.Name = "^V^N deletes the cursor's character",
         .Stream = "abcd" + Goto(1, 2) + "\x16\x0e",
         .Col = 2,
         .Rows = {{1, "acd  "}},
         .InsertMode = 0},
    });
}

// ^V^J and ^V^K take a line count, then top, left, bottom and right. 1 2 3 4 5 scrolls rows 2 to 4
// of columns 3 to 5 by one line and leaves the cursor alone. The far corner is clipped to the
// window first, so rows 30 to 40 turn into a region whose bottom, 24, lies above its top, and
// nothing moves.
TEST(AnsiEmu, AvatarAreas) {
    const std::string rows = LetterRows(24);
    // ^V^L takes an attribute, a height and a width, and each size is one less than the area: 1
    // and 2 fill two rows by three columns from the cursor. The far corner is reckoned in a byte
    // too: column 2 plus FFh gives 257, which is 1, left of the start, so nothing is filled. ^V^M
    // has a character after the attribute and then the same two sizes.
    RunCases({
        {.Name = "^V^J 1 2 3 4 5 scrolls the block up",
         .Stream = rows + Goto(9, 9) + "\x16\x0a\x01\x02\x03\x04\x05",
         .Col = 9,
         .Row = 9,
         .Rows = {{1, "AAAAAAAAAA"},
                  {2, "BBCCCBBBBB"},
                  {3, "CCDDDCCCCC"},
                  {4, "DD   DDDDD"},
                  {5, "EEEEEEEEEE"}}},
        {.Name = "^V^K 1 2 3 4 5 scrolls the block down",
         .Stream = rows + "\x16\x0b\x01\x02\x03\x04\x05",
         .Rows = {{2, "BB   BBBBB"}, {3, "CCBBBCCCCC"}, {4, "DDCCCDDDDD"}, {5, "EEEEEEEEEE"}}},
        {.Name = "^V^J clips the far corner at row 24",
         .Stream = rows + "\x16\x0a\x01\x17\x01\x63\x63",
         .Rows = {{22, "VVVVVVVVVV"}, {23, "XXXXXXXXXX"}, {24, Blank80}}},
        {.Name = "^V^J with a crossed region",
         .Stream = rows + "\x16\x0a\x01\x1e\x01\x28\x50",
         .Rows = {{24, "XXXXXXXXXX"}}},
        {.Name = "^V^J with a far corner of 0 scrolls nothing",
         .Stream = rows + "\x16\x0a\x01\x01\x01\x00\x00"s,
         .Rows = {{1, "AAAAAAAAAA"}, {24, "XXXXXXXXXX"}}},
        {.Name = "^V^K with a near corner of 0",
         .Stream = rows + "\x16\x0b\x01\x00\x00\x18\x50"s,
         .Rows = {{1, "AAAAAAAAAA"}, {24, "XXXXXXXXXX"}}},
        {.Name = "^V^L: an area one larger than its bytes",
         .Stream = rows + Goto(5, 10) +
                   "\x16\x0c\x1f\x01\x02"
                   "Q"s,
         .Col = 11,
         .Row = 5,
         .Cells = {{9, 5, -1, 3},
                   {10, 5, 'Q', 0x1F},
                   {11, 5, ' ', 0x1F},
                   {12, 5, ' ', 0x1F},
                   {13, 5, -1, 0x07},
                   {10, 6, ' ', 0x1F},
                   {12, 6, ' ', 0x1F},
                   {13, 6, -1, 0x07},
                   {10, 7, 'G', 3},
                   {10, 4, 'D', 3}},
         .EmuAttr = 3,
         .CurrentAttr = 0x1F},
        {.Name = "^V^L 0 0 blanks the cursor cell",
         .Stream = rows + Goto(1, 2) + "\x16\x0c\x70\x00\x00"s,
         .Col = 2,
         .Rows = {{1, "A AAAAAAAA"}},
         .Cells = {{2, 1, ' ', 0x70}, {3, 1, 'A', 3}}},
        {.Name = "^V^L clipped to the window, row 25 untouched",
         .Stream = Goto(20, 1) + "\x16\x0c\x1f\x4f\x50",
         .Cells = {{1, 20, ' ', 0x1F}, {80, 24, ' ', 0x1F}, {80, 19, ' ', 0x07}}},
        {.Name = "^V^L whose far corner wraps fills nothing",
         .Stream = Goto(20, 2) + "\x16\x0c\x1f\x01\xff",
         .Cells = {{2, 20, ' ', 0x07}, {1, 20, ' ', 0x07}}},
        {.Name = "^V^M 4E * 0 0 puts one asterisk",
         .Stream = Goto(3, 4) + "\x16\x0d\x4e*\x00\x00"s,
         .Col = 4,
         .Row = 3,
         .Cells = {{4, 3, '*', 0x4E}, {5, 3, ' ', 0x07}, {4, 4, ' ', 0x07}, {3, 3, ' ', 0x07}}},
        {.Name = "^V^M with ESC as its character",
         .Stream = Goto(3, 4) + "\x16\x0d\x4e\x1b\x01\x01"s,
         .Cells = {{4, 3, 0x1B, 0x4E}, {5, 4, 0x1B, 0x4E}, {6, 4, ' ', 0x07}}},
        {.Name = "^V^J ends insert mode",
         .Stream = "\x16\x09\x16\x0a\x01\x01\x01\x01\x01",
         .InsertMode = 0},
    });
}

// ^V^Y takes a length byte, the pattern and a repeat count. The length byte is one less than the
// pattern: 2 is followed by the three bytes abc, and 0 still means one byte. Controls inside the
// pattern act when it is written, as CR LF shows, but insert mode does not shift the row for it,
// unlike ^Y.
TEST(AnsiEmu, AvatarPatterns) {
    // A count of 0 still uses up the whole pattern, so the text after it shows from the cursor
    // onward.
    RunCases({
        {.Name = "^V^Y 2 abc 3",
         .Stream = "\x16\x19\x02"
                   "abc\x03",
         .Col = 10,
         .Rows = {{1, "abcabcabc "}}},
        {.Name = "^V^Y 0 x 5", .Stream = "\x16\x19\x00x\x05"s, .Rows = {{1, "xxxxx "}}},
        {.Name = "^V^Y count 0 writes nothing",
         .Stream = "\x16\x19\x01"
                   "ab\x00"
                   "c"s,
         .Rows = {{1, "c "}}},
        {.Name = "pattern bytes are data",
         .Stream = "\x16\x19\x01\x1b\x16\x02",
         .Rows = {{1, "\x1b\x16\x1b\x16 "}}},
        {.Name = "pattern not shifted by insert mode",
         .Stream = "wxyz" + Goto(1, 1) + "\x16\x09\x16\x19\x00q\x02"s,
         .Col = 3,
         .Rows = {{1, "qqyz "}},
         .InsertMode = 1},
        {.Name = "pattern with CR LF",
         .Stream = "\x16\x19\x02"
                   "a\r\n\x02",
         .Col = 1,
         .Row = 3,
         .Rows = {{1, "a "}, {2, "a "}, {3, " "}}},
    });
}

// Patterns at and beyond what Params can hold: up to length byte 197 the
// pattern is written; longer ones are taken off the stream, byte for byte as
// a terminal takes them, and nothing is drawn.
TEST(AnsiEmu, LongPatterns) {
    struct Case {
        int N;
        bool Drawn;
    };
    // 197 and 198 are the two sides of the limit: the length byte, 198 pattern bytes and the count
    // add up to 200. 255 is the far end, where the pattern has 256 bytes, a length that no longer
    // fits in a byte.
    for (Case c : {Case{196, true}, Case{197, true}, Case{198, false}, Case{200, false},
                   Case{253, false}, Case{254, false}, Case{255, false}}) {
        SCOPED_TRACE(c.N);
        StartEmuMachine();
        std::string pattern;
        // The loop runs up to and including N because the pattern is one byte longer than its
        // length byte says. Cycling through the letters makes a lost or doubled byte show up as a
        // shift.
        for (int i = 0; i <= c.N; i++)
            pattern += char('a' + i % 26);
        // END shows whether the parser found its place again. If it took one byte too few, part of
        // the pattern or the count would come out before it, and if one too many, the E would be
        // missing.
        Feed("\x16\x19"s + char(c.N) + pattern + "\x02" + "END");
        EXPECT_EQ(AnsiEmu::Emu.State, AnsiEmu::Text);
        // The rows are joined into one string because the output runs over row ends. For length
        // byte 197 it is 198 + 198 + 3 = 399 characters, nearly five rows of 80.
        std::string screen;
        for (int r = 1; r <= 24; r++)
            screen += Platform::Testing::ScreenRowText(r);
        if (c.Drawn) {
            std::string want = pattern + pattern + "END";
            EXPECT_EQ(screen.substr(0, want.size()), want);
        } else {
            EXPECT_EQ(screen.substr(0, 4), "END ");
        }
        EXPECT_TRUE(StatusBarIntact());
    }
}

// The order is fixed: 0, then 1 for a foreground above 7, 5 for a background above 7, then the two
// colours. Foreground 12 on background 9 gives 0;1;5;31;44. Foregrounds above 15 count as bright
// with the colour taken modulo 8, so 19 becomes 1;36, the same as 11.
TEST(AnsiEmu, ColourSequence) {
    struct Case {
        uint8_t Fg, Bg;
        const char *Want;
    };
    for (Case c : {Case{7, 0, "[0;37;40m"}, Case{11, 0, "[0;1;36;40m"}, Case{14, 0, "[0;1;33;40m"},
                   Case{12, 9, "[0;1;5;31;44m"}, Case{16, 0, "[0;1;30;40m"},
                   Case{19, 1, "[0;1;36;44m"}, Case{0, 15, "[0;5;30;47m"}}) {
        EXPECT_EQ(AnsiEmu::BuildColourSequence(c.Fg, c.Bg).Str(), "\x1b"s + c.Want)
            << int(c.Fg) << "," << int(c.Bg);
    }
    // Indexed by PC colour and giving the ANSI digit, which exchanges the red and blue bits: 1
    // gives 4, 3 gives 6, and the reverse.
    const char *digits = "04261537";
    // The counter is an int because a uint8_t would wrap to 0 after 255 and the loop would not
    // end.
    for (int c = 0; c < 256; c++)
        EXPECT_EQ(AnsiEmu::ColourDigit(uint8_t(c)).Str(), std::string(1, digits[c % 8]));
}

// The door's colour sequences give the attribute they were built for.
TEST(AnsiEmu, ColourSequenceRoundTrip) {
    // One machine serves all 256 pairs. Each sequence begins with code 0, so the colours left by
    // the pair before cannot affect the next.
    StartEmuMachine();
    for (int fg = 0; fg < 16; fg++)
        for (int bg = 0; bg < 16; bg++) {
            AnsiEmu::EmuString(AnsiEmu::BuildColourSequence(uint8_t(fg), uint8_t(bg)));
            // A background above 7 has no bright form in the attribute byte and becomes the blink
            // bit 80h. Foreground 12 on background 9 gives 0Ch + 10h + 80h = 9Ch.
            EXPECT_EQ(AnsiEmu::Emu.EmuAttr, uint8_t(fg | (bg & 7) << 4 | (bg > 7 ? 0x80 : 0)));
            EXPECT_EQ(Platform::Pc::CurrentAttr, AnsiEmu::Emu.EmuAttr);
        }
}

// ---- Music ----

using ToneEvents = std::vector<std::pair<uint64_t, uint16_t>>;

// Reduces the speaker's record to pairs of time and frequency that can be compared directly. The
// result is a copy, so it stays valid after another machine is started. A frequency of 0 marks the
// start of silence.
ToneEvents Tones(const Platform::Testing::TestMachine &m) {
    ToneEvents t;
    for (const auto &e : m.Speaker->Events)
        t.push_back({e.AtMs, e.Hz});
    return t;
}

// What the player itself plays for these strings, one after another.
ToneEvents PlayedDirectly(const std::vector<std::string> &pieces) {
    // A machine of its own lets these times be compared with those of a stream fed to another
    // fresh machine. It also means that a caller's earlier machine must be read before this is
    // called.
    Platform::Testing::TestMachine &m = StartEmuMachine();
    for (const std::string &p : pieces)
        MusicPlay::PlayMusic(Platform::Dos::ShortStr(p));
    return Tones(m);
}

TEST(AnsiEmu, MusicPlaysThroughThePlayer) {
    Platform::Testing::TestMachine &m = StartEmuMachine();
    Feed("\x1b[MF t120o3cde\x0e");
    EXPECT_EQ(AnsiEmu::Emu.State, AnsiEmu::Text);
    EXPECT_TRUE(AnsiEmu::Emu.MusicBuf.Empty());
    // Taken before PlayedDirectly starts another machine further down.
    ToneEvents got = Tones(m);
    EXPECT_EQ(RowText(1, 5), std::string(5, ' '));
    // 262, 294 and 330 Hz, 438 ms each, then 62 ms of silence.
    std::vector<uint16_t> sounding;
    // The loop stops one short of the end because a tone's length is the distance to the event
    // after it. 438 ms of tone and 62 ms of silence make 500 ms, a quarter note at 120 to the
    // minute.
    for (size_t i = 0; i + 1 < got.size(); i++)
        if (got[i].second != 0) {
            sounding.push_back(got[i].second);
            EXPECT_EQ(got[i + 1].first - got[i].first, 438u);
        }
    EXPECT_EQ(sounding, (std::vector<uint16_t>{262, 294, 330}));
    // The F, the blank after it and the lower-case letters in the stream make no difference to the
    // tones.
    EXPECT_EQ(got, PlayedDirectly({"T120O3CDE"}));
}

// Checks which captured bytes reach the player and in what pieces, by comparing the tones of a
// stream with those of the expected pieces played directly. Capture ends at ^N, at !, at ESC,
// which also opens a new sequence, and at a letter that is not music text, such as the m in cmsd,
// which is swallowed. CR plays what has been collected and capture goes on.
TEST(AnsiEmu, MusicCapture) {
    // Seven characters of settings and 115 notes make 122, one more than a piece holds. The 122nd
    // character sends off the first 121 and becomes the start of the next piece, hence the lone C
    // expected there. With 120 more notes behind it the second piece is exactly 121 long and is
    // played only at ^N.
    const std::string run122 = "T255L64" + std::string(115, 'c');
    struct Case {
        const char *Name;
        std::string Stream;
        std::vector<std::string> Pieces;
        std::string Row1; // what shows on row 1 afterwards
    };
    const std::vector<Case> cases = {
        {"F dropped",
         "\x1b[MFcde\x0e"
         "x",
         {"CDE"},
         "x "},
        {"B dropped", "\x1b[MBc\x0e", {"C"}, " "},
        {"lower-case b collected", "\x1b[Mbc\x0e", {"BC"}, " "},
        {"0M introduces too", "\x1b[0Mfg\x0e", {"FG"}, " "},
        {"CR plays and capture goes on", "\x1b[Mcd\rde\x0e", {"CD", "DE"}, " "},
        {"CR with nothing collected", "\x1b[M\r\rc\x0e", {"C"}, " "},
        {"LF ignored", "\x1b[Mc\nd\x0e", {"CD"}, " "},
        {"! ends the music, not shown", "\x1b[Mcd!X", {"CD"}, "X "},
        {"ESC ends the music and starts a sequence", "\x1b[Mcd\x1b[1mX", {"CD"}, "X "},
        {"M is not music text", "\x1b[Mcmsd", {"C"}, "sd "},
        {"the whole alphabet",
         "\x1b[Mt200 l8 o2 c#d+e-f.g<a>b p8 s\x0e",
         {"T200 L8 O2 C#D+E-F.G<A>B P8 S"},
         " "},
        {"122nd character plays the first 121",
         "\x1b[M" + run122 + "\x0e",
         {run122.substr(0, 121), "C"},
         " "},
        {"242 characters in two pieces",
         "\x1b[M" + run122 + std::string(120, 'd') + "\x0e",
         {run122.substr(0, 121), "C" + std::string(120, 'D')},
         " "},
        {"an empty capture plays nothing",
         "\x1b[M\x0e"
         "a",
         {},
         "a "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Must come before the case's own machine is started, because PlayedDirectly starts one
        // itself. The other way round, m would no longer be the fresh machine the stream needs.
        ToneEvents want = PlayedDirectly(c.Pieces);
        Platform::Testing::TestMachine &m = StartEmuMachine();
        Feed(c.Stream);
        EXPECT_EQ(Tones(m), want);
        EXPECT_EQ(RowText(1, c.Row1.size()), c.Row1);
        EXPECT_EQ(AnsiEmu::Emu.State, AnsiEmu::Text);
        EXPECT_TRUE(AnsiEmu::Emu.MusicBuf.Empty());
    }
}

// ---- Any stream, split anywhere ----

// Bytes drawn mostly from the ones the machine reacts to, so that random
// streams reach every state and command.
std::string RandomStream(std::mt19937 &rng, size_t length) {
    // ESC, [ and ; are listed three times each and so are drawn more often, which makes complete
    // sequences with several parameters likelier.
    static const std::string interesting = "\x1b\x1b\x1b[[[;;0123456789"
                                           "@ABCDHJKLMPfmsu?\t\x0c\x0e\x16\x16\x19\r\n\x08\x07"
                                           "\x01\x02\x03\x04\x05\x06\x09\x0a\x0b\x0c\x0d"
                                           "abcdefgt!xyz #+-.<>"s;
    std::string s;
    // One byte in four comes from the full range 0 to 255, the others from the list above. Both
    // bounds of a uniform_int_distribution are included, hence the size() - 1 below.
    std::uniform_int_distribution<int> pick(0, 3), any(0, 255);
    std::uniform_int_distribution<size_t> which(0, interesting.size() - 1);
    for (size_t i = 0; i < length; i++) {
        if (pick(rng) == 0)
            s += char(any(rng));
        else
            s += interesting[which(rng)];
    }
    return s;
}

// A snapshot made of copies only, so that the outcome of one run survives the start of the next
// machine.
struct Outcome {
    std::vector<uint8_t> Screen;
    int Col, Row, CurrentAttr;
    AnsiEmu::EmuState Emu;
    ToneEvents Tones;
};

// What two feedings of the same bytes must agree on: the screen, the cursor,
// the attribute, the parser's state and the tones played.
void ExpectSameOutcome(const Outcome &a, const Outcome &b) {
    EXPECT_EQ(a.Screen, b.Screen);
    EXPECT_EQ(a.Col, b.Col);
    EXPECT_EQ(a.Row, b.Row);
    EXPECT_EQ(a.CurrentAttr, b.CurrentAttr);
    // Only part of the parser's state is compared here. BlocksCutAnywhereAsByteByByte adds the
    // parameters, the saved position and the music buffer itself.
    EXPECT_EQ(a.Emu.State, b.Emu.State);
    EXPECT_EQ(a.Emu.EmuAttr, b.Emu.EmuAttr);
    EXPECT_EQ(a.Emu.InsertMode, b.Emu.InsertMode);
    EXPECT_EQ(a.Tones, b.Tones);
}

Outcome Observe(const Platform::Testing::TestMachine &m) {
    Outcome o;
    const uint8_t *page = Platform::Pc::ColourTextPage();
    // 80 columns by 25 rows at two bytes a cell, character and attribute. The status bar's row is
    // included.
    o.Screen.assign(page, page + 4000);
    o.Col = Platform::Pc::CursorCol();
    o.Row = Platform::Pc::CursorRow();
    o.CurrentAttr = Platform::Pc::CurrentAttr;
    o.Emu = AnsiEmu::Emu;
    o.Tones = Tones(m);
    return o;
}

TEST(AnsiEmu, AnySplitGivesTheSameScreen) {
    for (unsigned seed = 1; seed <= 60; seed++) {
        SCOPED_TRACE(seed);
        // The seed fixes both the stream and the chunk sizes further down, so the number in the
        // trace is enough to repeat a failure with the same standard library.
        std::mt19937 rng(seed);
        std::string stream = RandomStream(rng, 3000);

        Platform::Testing::TestMachine &a = StartEmuMachine();
        for (char c : stream)
            AnsiEmu::EmuChar(uint8_t(c));
        EXPECT_TRUE(StatusBarIntact());
        Outcome byByte = Observe(a);

        Platform::Testing::TestMachine &b = StartEmuMachine();
        // A length of 0 is allowed on purpose: an empty string must leave the emulator as it was,
        // even in the middle of a sequence.
        std::uniform_int_distribution<size_t> chunk(0, 255);
        // There is no step in the loop header because i advances by the length of the chunk. After
        // an empty chunk the loop simply draws again, and the last chunk is cut to what is left of
        // the stream.
        for (size_t i = 0; i < stream.size();) {
            size_t n = std::min(chunk(rng), stream.size() - i);
            AnsiEmu::EmuString(Platform::Dos::ShortStr(std::string_view(stream).substr(i, n)));
            i += n;
        }
        EXPECT_TRUE(StatusBarIntact());
        Outcome chunked = Observe(b);

        // A random stream may stop in the middle of a sequence, so the final state is not required
        // to be Text, only to be the same in both runs.
        ExpectSameOutcome(byByte, chunked);
        EXPECT_GE(byByte.Row, 1);
        EXPECT_LE(byByte.Row, 24);
        // Limits that must hold whatever the stream was. The music buffer may hold 121 characters
        // because a full piece is not played until one more arrives.
        EXPECT_LE(byByte.Emu.ParamCount, 200);
        EXPECT_LE(byByte.Emu.MusicBuf.Length, 121);
    }
}

// Streams where a block would go wrong if it lost its place: every one cut
// in two at every byte, each half through EmuWrite, against EmuChar on each
// byte. Runs of glyphs that reach the row's end or the bottom, controls inside
// runs, CSI parameters past the tenth or past 255, sequences broken off by
// other bytes, insert mode, AVATAR and music after CSI.
TEST(AnsiEmu, BlocksCutAnywhereAsByteByByte) {
    const std::vector<std::string> streams = {
        "\x1b[1;31;44mHello\x1b[0m world\x1b[7m!",
        Goto(3, 70) + "abcdefghijklmnopq" + Goto(24, 75) + "0123456789\r\nxyz",
        "ab\x07"
        "cd\x08"
        "ef\r\ngh\tij\x0ckl" +
            Goto(5, 79) + "\x08\x08wxyz",
        "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;44m*\x1b[300;999H\x1b[2;3;4;5;6;7;8;9;10;1;2H+",
        "\x1b[;5H\x1b[mA\x1b[5;;7H\x1b[;;;m",
        "\x1b[3\x1b[31mX\x1b[3?4mY\x1b\x1b[32mZ\x1b"
        "a\x1b[\x19q\x05",
        Goto(10, 10) + "\x1b[s\x1b[3B*\x1b[u\x1b[2A+\x1b[4D-\x1b[9C=\x1b[K\x1b[1K\x1b[2J",
        "\x16\x09insert\x1b[5mmore\x16\x01\x1fplain \x16\x08\x05\x06here\x19Z\x04",
        "\x1b[2M\x1b[3L\x1b[2P\x1b[4@text\x1b[MT120O3CDE\x0e after",
        "\x1b[0MCDEF\rGAB\x1b[1m\x0c\x1b[M\x1b[33mq",
        "\x16\x0a\x02\x01\x01\x50\x18\x16\x0c\x1f\x02\x03\x16\x19\x02"
        "ab\x03ok",
    };
    for (size_t k = 0; k < streams.size(); k++) {
        const std::string &s = streams[k];
        Platform::Testing::TestMachine &a = StartEmuMachine();
        // The byte-by-byte run is made once for each stream and then serves as the reference for
        // all of its cuts.
        Feed(s);
        Outcome byByte = Observe(a);
        // Both ends are included. At cut 0 and at cut s.size() one half is empty and the whole
        // stream goes through as a single block.
        for (size_t cut = 0; cut <= s.size(); cut++) {
            SCOPED_TRACE(testing::Message() << "stream " << k << " cut at " << cut);
            Platform::Testing::TestMachine &b = StartEmuMachine();
            auto *bytes = reinterpret_cast<const uint8_t *>(s.data());
            // The length is passed separately, so no terminating zero is needed. At the last cut
            // the second call gets the address just past the text with a length of 0, and nothing
            // is read there.
            AnsiEmu::EmuWrite(bytes, cut);
            AnsiEmu::EmuWrite(bytes + cut, s.size() - cut);
            Outcome blocks = Observe(b);
            ExpectSameOutcome(byByte, blocks);
            // A block that handles its bytes differently could leave other values behind while the
            // screen looks the same. The whole Params array is compared, including what lies
            // beyond ParamCount, so leftovers must match as well.
            EXPECT_EQ(byByte.Emu.ParamCount, blocks.Emu.ParamCount);
            EXPECT_EQ(0,
                      std::memcmp(byByte.Emu.Params, blocks.Emu.Params, sizeof byByte.Emu.Params));
            EXPECT_EQ(byByte.Emu.SavedCol, blocks.Emu.SavedCol);
            EXPECT_EQ(byByte.Emu.SavedRow, blocks.Emu.SavedRow);
            EXPECT_EQ(byByte.Emu.MusicBuf.Str(), blocks.Emu.MusicBuf.Str());
        }
    }
}

// Every byte value after every lead-in, so that no state is left without a
// visit from each byte.
TEST(AnsiEmu, EveryByteAfterEveryLeadIn) {
    // Each lead-in stops the parser at a different point: plain text, after ESC, inside CSI with
    // and without a parameter, and between the data bytes of the ^Y and ^V commands and of music.
    // With 256 bytes after each of the 17, that makes 4352 combinations.
    const std::vector<std::string> leadIns = {"",
                                              "\x1b",
                                              "\x1b[",
                                              "\x1b[5;",
                                              "\x19",
                                              "\x19q",
                                              "\x16",
                                              "\x16\x01",
                                              "\x16\x08",
                                              "\x16\x08\x05",
                                              "\x16\x0a",
                                              "\x16\x0c\x1f",
                                              "\x16\x0d\x1f\x2a\x01",
                                              "\x16\x19",
                                              "\x16\x19\x01q",
                                              "\x1b[M",
                                              "\x1b[Mc"};
    // Started once for all combinations, so each one depends on the recovery after the one before
    // it. The Goto at the start of a round would otherwise be taken as data.
    StartEmuMachine();
    for (const std::string &lead : leadIns)
        for (int b = 0; b < 256; b++) {
            Feed(Goto(12, 40) + lead);
            // For the recovery below, ^N ends a music capture and the zeros fill up whatever data
            // is still owed. The longest debt is a pattern with length byte 255, 256 bytes and a
            // count, which the 261 bytes before the FF cover. The FF then resets the colours and
            // insert mode and homes the cursor.
            AnsiEmu::EmuChar(uint8_t(b));
            // Whatever state is left, a few bytes bring it back to text.
            Feed("\x0e"s + std::string(260, '\0') + "\x0c");
            // An ASSERT and not an EXPECT, because with the parser stuck in another state the
            // following combinations would fail for the wrong reason.
            ASSERT_EQ(AnsiEmu::Emu.State, AnsiEmu::Text)
                << "lead-in " << lead.size() << " byte " << b;
            ASSERT_TRUE(StatusBarIntact()) << "lead-in " << lead.size() << " byte " << b;
        }
}

} // namespace
