// Session start-up, the drop file (DORINFO1.DEF or the kinds of drop_kinds.cpp)
// and the status bar on row 25.
// Both draw on the local console directly, never through the emulator and
// never to the caller.
#include "door/door_io.h"
#include "platform/dos/dosfile.h"
#include "platform/pc/clock.h"
#include "platform/pc/console.h"
#include "platform/pc/devices.h"
#include "platform/pc/halt.h"
#include "platform/pc/speaker.h"
#include <cstdio>
#include <string>

namespace DoorIO {

// The drop file's values, read once at start and kept for the run: module
// state at namespace scope, like the session's.
DropInfo Drop{};

namespace {

constexpr uint8_t StatusRow = 25;
constexpr uint8_t SessionBottom = 24;
constexpr uint8_t ScreenRight = 80;
constexpr uint8_t Separator = 0xB3;
constexpr uint8_t Black = 0, Cyan = 3, LightGrey = 7, LightRed = 12, White = 15;
// The caller's name starts at column 1 and may run on under the fields written
// after it, but it must stop short of the last column: a byte drawn there
// would scroll the one-row window and wipe the bar.
constexpr int NameColumns = ScreenRight - 1;

void OpenStatusRow() {
    Platform::Pc::SetTextWindow(1, StatusRow, ScreenRight, StatusRow);
}

void CloseStatusRow() {
    Platform::Pc::SetTextWindow(1, 1, ScreenRight, SessionBottom);
    Platform::Pc::SetBackground(Black);
}

void WriteAt(uint8_t col, const ShortStr &text) {
    Platform::Pc::MoveCursor(col, 1);
    Platform::Pc::WriteText(text.View());
}

// Line 5 up to its first blank, at most five characters.
ShortStr SpeedFrom(const ShortStr &line) {
    ShortStr speed;
    for (int i = 1; i <= line.Length && i <= 5 && line.At(i) != ' '; i++)
        speed.Append(line.At(i));
    return speed;
}

ShortStr CallerName() {
    ShortStr name = Drop.CallerFirstName;
    name.Append(' ');
    name.Append(Drop.CallerLastName);
    if (name.Length > NameColumns) name.Length = NameColumns;
    return name;
}

// "Com Port " and the port at column 43, then the speed or "Local" at 60.
void WriteStatusPort(bool local) {
    WriteAt(43, ShortStr("Com Port ") + Drop.PortText);
    WriteAt(60, local ? ShortStr("Local") : Drop.SpeedText);
}

// A read error on the open drop file stops the program with the DOS error
// number, after a one-line report on the local console.
[[noreturn]] void StopOnReadError(int error, const ShortStr &path) {
    Platform::Pc::WriteNewLine();
    Platform::Pc::WriteText((ShortStr("Error ") + Platform::Dos::DecimalText(error)).View());
    Platform::Pc::WriteText(" reading ");
    Platform::Pc::WriteText(path.View());
    Platform::Pc::WriteNewLine();
    std::string line = "brimlet: Error " + std::to_string(error) + " reading " + path.Str();
    Platform::Pc::SetStopLine(line);
    Platform::Pc::Halt(error);
}

} // namespace

int16_t IntegerValue(const ShortStr &s) {
    int i = 1;
    while (i <= s.Length && s.At(i) == ' ')
        i++;
    bool negative = false;
    if (i <= s.Length && (s.At(i) == '+' || s.At(i) == '-')) {
        negative = s.At(i) == '-';
        i++;
    }
    if (i > s.Length) return 0;
    // Unsigned arithmetic wraps, which keeps exactly the low 16 bits.
    uint16_t value = 0;
    for (; i <= s.Length; i++) {
        uint8_t c = s.At(i);
        if (c < '0' || c > '9') return 0;
        value = uint16_t(value * 10u + (c - '0'));
    }
    if (negative) value = uint16_t(0u - value);
    return int16_t(value);
}

void InitDoorIO() {
    Platform::Pc::ClearWindow();
    Session.IdleLimit = 120;

    OpenStatusRow();
    Platform::Pc::SetBackground(Cyan);
    Platform::Pc::ClearWindow();
    Platform::Pc::SetForeground(Black);
    ShortStr bar;
    bar.Append(Separator);
    for (uint8_t col : {38, 51, 58, 66})
        WriteAt(col, bar);
    Platform::Pc::SetForeground(White);
    WriteAt(68, ShortStr("Vosk  1.0"));
    CloseStatusRow();

    Session.SessionStart = Platform::Pc::GetTimeOfDay();
    Session.TimeLimit = 30;
    Session.LocalOnly = false;
    Session.ComPort = 0;
    Drop = DropInfo{};
    Drop.LogFileName = ShortStr("VOSK.LOG");
    Drop.LogFlag = 0;
    Drop.Descriptor = -1;
    MarkActivity();
}

void ReadDropFile(const ShortStr &path) {
    DropRecord rec;
    bool opened = false;
    char why[512];
    int error = ReadDropRecord(path, rec, opened, why, sizeof why);
    UseDropRecord(path, rec, opened, error);
}

void UseDropRecord(const ShortStr &path, const DropRecord &rec, bool opened, int error) {
    if (!opened) {
        Platform::Pc::StartTone(1000);
        Platform::Pc::SetForeground(LightRed);
        Platform::Pc::WriteNewLine();
        ShortStr mark;
        mark.Append(0xFE);
        mark.Append(' ');
        Platform::Pc::WriteText(mark.View());
        Platform::Pc::WriteText(path.View());
        Platform::Pc::WriteText("dorinfo1.def niet gevonden !!");
        Platform::Pc::WriteNewLine();
        Platform::Pc::SetForeground(LightGrey);
        Platform::Pc::Delay(1000);
        Platform::Pc::StopTone();
        return;
    }
    if (error > 0) StopOnReadError(error, path);
    static_cast<DropValues &>(Drop) = rec; // kept as the file gives them
    Session.TimeLimit = uint16_t(IntegerValue(rec.TimeLeftText));
    Drop.SecurityLevel = IntegerValue(rec.SecurityText);
    Drop.SpeedText = SpeedFrom(rec.SpeedLine);

    bool local = Drop.PortText == ShortStr("0");
    OpenStatusRow();
    Platform::Pc::SetBackground(Cyan);
    Platform::Pc::SetForeground(White);
    WriteAt(1, CallerName());
    WriteStatusPort(local);
    if (local) Session.LocalOnly = true;
    Session.ComPort = IntegerValue(Drop.PortText);
    CloseStatusRow();

    // The host finds the caller's line for the port (or knows there is no
    // caller); a port it cannot wire stops the door before anything is sent.
    Platform::Pc::CallerClaim claim;
    claim.Local = local;
    claim.LocalFirm = !rec.LocalClaimOnly;
    claim.Port = Session.ComPort;
    claim.Descriptor = Drop.Descriptor;
    std::string reason;
    if (!Platform::Pc::WireCallerLine(claim, reason)) {
        std::string port = Drop.PortText.Empty() ? "no port" : "COM" + Drop.PortText.Str();
        std::string shown = Platform::Dos::HostPath(path);
        char line[1024];
        snprintf(line, sizeof line, "brimlet: %s line %d names %s, which is not wired: %s",
                 shown.c_str(), int(Drop.PortLine), port.c_str(), reason.c_str());
        Platform::Pc::SetStopLine(line);
        Platform::Pc::Halt(2);
    }
    if (local && !claim.Local) {
        // A caller was there after all: the session is theirs, on that port.
        Session.LocalOnly = false;
        Session.ComPort = int16_t(claim.Port);
        Drop.PortText = Platform::Dos::DecimalText(claim.Port);
        OpenStatusRow();
        Platform::Pc::SetBackground(Cyan);
        Platform::Pc::SetForeground(White);
        WriteAt(60, ShortStr("     ")); // "Local" was there
        WriteStatusPort(false);
        CloseStatusRow();
    }
}

} // namespace DoorIO
