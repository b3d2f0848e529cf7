// The parts of the main screen. Everything goes through the door console, so
// the caller's screen and the local mirror show the same picture. Blanking is
// done with fixed runs of spaces at absolute positions: the door sends no
// erase sequences.
#include "door/door_io.h"
#include "echomail/echomail.h"
#include "wall/panel_texts.h"
#include "wall/wall_main.h"

namespace WallMain {

using DoorIO::GotoRowCol;
using DoorIO::Print;
using DoorIO::PrintLine;
using DoorIO::SetColour;

ShortStr Spaces(int n) {
    return Platform::Dos::RepeatByte(' ', n);
}

ShortStr Padded(int before, const char *text, int after) {
    return Spaces(before) + ShortStr(text) + Spaces(after);
}

ShortStr MenuLine1() {
    return Padded(10, "Press E to Enter a OneLiner", 4) +
           Padded(0, "Press H to see some History", 11);
}

ShortStr MenuLine2() {
    return Padded(10, "Press Q or ENTER to quit", 7) +
           Padded(0, "Press W to see Who Wrote What", 9);
}

ShortStr ContinueLine() {
    return Padded(24, "Press any Key to continue", 27);
}

ShortStr EmptyHistoryLine() {
    return Padded(21, "Sorry, but History is still empty", 22);
}

ShortStr ShortRule() {
    return Platform::Dos::RepeatByte(0xC4, 17);
}
ShortStr LongRule() {
    return Platform::Dos::RepeatByte(0xC4, 79);
}
ShortStr HistoryRule() {
    return Platform::Dos::RepeatByte(0xC4, 76);
}

void ShowContinuePrompt() {
    GotoRowCol(21, 1);
    PrintLine(Spaces(76));
    PrintLine(ContinueLine());
    PrintLine(Spaces(76));
}

void SendBanner() {
    // One colour sequence before every character, also where the colour stays
    // the same. Each row starts with a cursor position, so the rows land in
    // place on a caller's terminal of any width instead of relying on a wrap
    // at column 80.
    for (int cell = 0; cell < BannerCellsSent; cell++) {
        if (cell % 80 == 0) GotoRowCol(int16_t(cell / 80 + 1), 1);
        uint8_t ch = BannerImage[2 * cell];
        uint8_t attr = BannerImage[2 * cell + 1];
        SetColour(attr % 16, attr / 16);
        ShortStr one;
        one.Append(ch);
        Print(one);
    }
}

void ShowWall() {
    SetColour(11, 0);
    for (int row = 9; row <= 18; row++) {
        GotoRowCol(row, 3);
        PrintLine(WallLines[2 * (row - 8)]);
    }
}

void ShowAuthors() {
    SetColour(7, 0);
    for (int row = 10; row <= 18; row++) {
        GotoRowCol(row, 56);
        PrintLine(Spaces(17));
    }
    for (int row = 9; row <= 18; row++) {
        const ShortStr &author = WallLines[2 * (row - 8) - 1];
        GotoRowCol(row, 56);
        // An entry from another board over echomail shows that board's short
        // name after the author in the same 20 columns; a long name is cut to
        // make room for it, since the board is what tells two JOHNs apart.
        ShortStr board = EchoMail::EntrySystem(author, WallLines[2 * (row - 8)]);
        if (board.Empty()) {
            PrintLine(ShortStr(" < ") + author);
            continue;
        }
        board = Cut(board, 8);
        Print(ShortStr(" < ") + Cut(author, 20 - 1 - board.Length));
        SetColour(3, 0);
        Print(ShortStr("@") + board);
        SetColour(7, 0);
        PrintLine(ShortStr());
    }
}

void ClearAuthors() {
    for (int row = 9; row <= 20; row++) {
        GotoRowCol(row, 56);
        Print(Spaces(23));
    }
}

void ClearPanel() {
    for (int row = 9; row <= 23; row++) {
        GotoRowCol(row, 1);
        Print(Spaces(79));
    }
}

void ShowMenu() {
    GotoRowCol(21, 1);
    SetColour(15, 0);
    PrintLine(MenuLine1());
    PrintLine(MenuLine2());
    GotoRowCol(24, 1);
}

void ShowFrame() {
    GotoRowCol(7, 31);
    SetColour(3, 0);
    Print(ShortRule());
    GotoRowCol(20, 1);
    PrintLine(LongRule());
    ShowMenu();
}

void ShowHistory() {
    GotoRowCol(7, 31);
    Print(ShortStr("[ H I S T O R Y ]")); // in the colour in force
    SetColour(11, 0);
    for (int row = 9; row <= 18; row++) {
        GotoRowCol(row, 3);
        PrintLine(WallLines[2 * (row - 8) + 20]);
    }
}

void ShowFinalWall() {
    ClearPanel();
    ReadWall(); // read back, so the caller sees exactly what was saved, on top
    ShowWall();
    GotoRowCol(7, 31);
    SetColour(3, 0);
    Print(ShortRule());
    GotoRowCol(20, 1);
    PrintLine(LongRule());
    SetColour(7, 0);
    ShowContinuePrompt();
    DoorIO::WaitKey();
}

} // namespace WallMain
