// The program proper: the start-ups (start_up.cpp), the drop file, the main
// screen and the menu loop, then the closing credits.
#include "door/door_io.h"
#include "platform/dos/dosfile.h"
#include "platform/pc/clock.h"
#include "platform/pc/halt.h"
#include "wall/keeping.h"
#include "wall/panel_texts.h"
#include "wall/wall_main.h"
#include <cstdio>

namespace WallMain {

using DoorIO::GotoRowCol;
using DoorIO::Print;
using DoorIO::PrintLine;
using DoorIO::SetColour;

namespace {

constexpr uint8_t KeyEnter = 0x0D;
constexpr uint8_t KeyEsc = 0x1B;
constexpr uint8_t KeyHidden = 0xE1;
constexpr int DropLineCount = 8;

// No drop file, or one this door cannot read, means no session: the program
// ends with exit code 0 before anything is sent, leaving the reason on stderr.
[[noreturn]] void StopWithoutSession(const char *why) {
    Platform::Pc::SetStopLine(why);
    Platform::Pc::Halt(0);
}

// The drop file argument 1 names, in a folder or as the file itself.
ShortStr FindTheDropFile() {
    ShortStr path;
    char why[768];
    if (!DoorIO::FindDropFile(DropFolder(), path, why, sizeof why)) StopWithoutSession(why);
    return path;
}

// Reads the drop file for the caller's name: lines 1-8 as DORINFO1.DEF
// has them, whichever kind the BBS wrote; then the door takes the rest of
// the same reading (DoorIO::UseDropRecord).
void ReadDropLines(const ShortStr &path) {
    DoorIO::DropRecord rec;
    bool opened = false;
    char why[768];
    int err = DoorIO::ReadDropRecord(path, rec, opened, why, sizeof why);
    if (!opened) {
        snprintf(why, sizeof why, "brimlet: cannot open the drop file %s: DOS error %d",
                 Platform::Dos::HostPath(path).c_str(), err);
        StopWithoutSession(why);
    }
    if (err == DoorIO::DropLayoutUnknown) StopWithoutSession(why);
    if (err != Platform::Dos::DosOk) StopOnFileError(err, "reading", path);
    const ShortStr *fields[DropLineCount] = {
        &rec.BbsName,   &rec.SysopFirstName, &rec.SysopLastName,   &rec.PortLineText,
        &rec.SpeedLine, &rec.Line6,          &rec.CallerFirstName, &rec.CallerLastName,
    };
    for (int i = 1; i <= DropLineCount; i++)
        DropLines[i] = *fields[i - 1];
    DoorIO::UseDropRecord(path, rec, opened, err);
}

bool HasHiddenKey(const ShortStr &firstName) {
    return firstName == ShortStr("Tarn") || firstName == ShortStr("Wyn") ||
           firstName == ShortStr("TARN") || firstName == ShortStr("WYN");
}

bool IsKey(uint8_t key, char letter) {
    return key == uint8_t(letter) || key == uint8_t(letter - 32);
}

void ShowWhoWroteWhat() {
    ShowAuthors();
    SetColour(7, 0);
    ShowContinuePrompt();
    DoorIO::WaitKey();
    ClearAuthors();
    ShowFrame();
    ShowWall();
}

void ShowHistoryView() {
    // Only entry 11 is looked at: when it is absent, the history is empty.
    if (!(WallLines[21].Empty() && WallLines[22].Empty())) {
        for (int row = 9; row <= 20; row++) {
            GotoRowCol(row, 1);
            PrintLine(Spaces(76));
        }
        GotoRowCol(20, 1);
        SetColour(3, 0);
        PrintLine(HistoryRule());
        SetColour(15, 0);
        PrintLine(Spaces(76));
        PrintLine(ContinueLine());
        PrintLine(Spaces(76));
        ShowHistory();
        GotoRowCol(24, 1);
    } else {
        GotoRowCol(21, 1);
        SetColour(15, 0);
        PrintLine(Spaces(76));
        PrintLine(EmptyHistoryLine());
        HistoryEmpty = true;
    }
    DoorIO::WaitKey();
    if (!HistoryEmpty) {
        ClearPanel();
        ShowFrame();
    } else {
        ShowMenu();
    }
    RedrawAfterEntry = false;
}

// Answers menu keys until the caller leaves or has saved a one-liner.
void RunMenu() {
    for (;;) {
        ShowWall();
        GotoRowCol(24, 1);
        SetColour(16, 0);
        MenuKey = DoorIO::WaitKey();
        GotoRowCol(24, 1);
        Print(Spaces(2)); // wipes out the echo

        if (MenuKey == KeyHidden && HasHiddenKey(DropLines[7])) {
            Platform::Pc::Halt(0);
        } else if (MenuKey == KeyEnter || MenuKey == KeyEsc) {
            return;
        } else if (IsKey(MenuKey, 'w')) {
            ShowWhoWroteWhat();
        } else if (IsKey(MenuKey, 'q')) {
            return;
        } else if (IsKey(MenuKey, 'h')) {
            ShowHistoryView();
        } else if (IsKey(MenuKey, 'e')) {
            EnterOneLiner();
            if (EntryMade) return;
        }

        if (RedrawAfterEntry) {
            GotoRowCol(10, 1);
            PrintLine(Spaces(79));
            PrintLine(Spaces(79));
            ShowFrame();
        }
    }
}

[[noreturn]] void CloseSession() {
    if (EntryMade) ShowFinalWall();
    DoorIO::ClearScreen();
    AnimateText(ShortStr("Brimlet v1.0\xE2"
                         "1"),
                1, 2, 3, 5, 11, 7, 14, 7, 11, 1, 1, 1, 1);
    AnimateText(ShortStr("by Vosk-Productions"), 18, 2, 4, 5, 8, 7, 15, 7, 1, 1, 1, 1, 1);
    Platform::Pc::Delay(500);
    Platform::Pc::Halt(0);
}

// Up to the first screen the same names are looked for several times: each
// folder is listed and each settings file read once. Whatever ends the start
// (a stop of the door, in tests too) ends the keeping.
struct FirstLooksKept {
    FirstLooksKept() { Platform::Dos::KeepFirstLooks(true); }
    ~FirstLooksKept() { Platform::Dos::KeepFirstLooks(false); }
};

} // namespace

[[noreturn]] void RunDoor() {
    {
        FirstLooksKept kept;
        CheckSettingsFiles(); // a planted settings file stops the door before it draws
        StartModules();
        ReadDropLines(FindTheDropFile());
        LoadWall();
    }
    // The first clear with the PC's colours set: a terminal whose palette
    // black is not its own background (xterm.js, GNOME Terminal, Windows
    // Terminal) would clear in its default colours, and the page would show
    // stripes of the explicit black drawn over it. Every later clear follows
    // a colour of the door's own.
    DoorIO::SetColour(7, 0);
    DoorIO::ClearScreen();
    SendBanner();
    ShowFrame();
    RunMenu();
    CloseSession();
}

} // namespace WallMain
