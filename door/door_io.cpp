// The door console: the serial channel through the BIOS, output to the caller
// and the local screen at once, key input from both sides and the watchdog.
#include "door/door_io.h"
#include "emu/ansi_emu.h"
#include "platform/dos/dosfile.h"
#include "platform/pc/devices.h"
#include "platform/pc/halt.h"
#include "platform/pc/idle_wait.h"
#include "platform/pc/interrupts.h"
#include "platform/pc/keyboard.h"
#include "timeslice/time_slice.h"
#include <cstdio>
#include <string>

namespace DoorIO {

// The door's session state, one for the run: kept at namespace scope as each
// module keeps its state.
SessionState Session{false, 0, 30, 120, {}, {}};

namespace {

constexpr uint8_t SerialVector = 0x14;
constexpr uint8_t SerialSend = 0x01, SerialReceive = 0x02, SerialStatus = 0x03;
constexpr uint8_t StatusDataReady = 0x01; // line status (AH), bit 0
constexpr uint8_t StatusCarrier = 0x80;   // modem status (AL), bit 7
constexpr int ReleaseAfterSeconds = 15;
constexpr uint8_t Esc = 0x1B;

// One BIOS serial request: only the function, the port index and (for a send)
// the byte are set. The port index goes to the BIOS as it is; the serial
// service answers an index without a device as a silent line with no carrier,
// so a session on a port that is not there ends at its first watchdog pass.
Platform::Pc::Registers SerialCall(uint8_t function, uint8_t al = 0) {
    Platform::Pc::Registers regs;
    regs.AH = function;
    regs.AL = al;
    regs.DX = uint16_t(Session.ComPort - 1);
    Platform::Pc::Intr(SerialVector, regs);
    return regs;
}

// The caller gets the whole sequence, then the emulator gets the same bytes.
void SendSequence(const ShortStr &seq) {
    PrintRemote(seq);
    AnsiEmu::EmuString(seq);
}

ShortStr EscapeBracket() {
    ShortStr s;
    s.Append(Esc);
    s.Append('[');
    return s;
}

void EndProgram() {
    Platform::Pc::Halt(0);
}

// A session that could never run says why on stderr as it ends: a drop file
// that left no time, or a port with no line behind it (either ends the
// session at the first watchdog pass, as it always did).
void ReportNoTime() {
    if (Drop.Path.Empty()) return;
    char line[512];
    std::string path = Platform::Dos::HostPath(Drop.Path);
    snprintf(line, sizeof line, "brimlet: %s line %d gives no time: the time limit is 0 minutes",
             path.c_str(), int(Drop.TimeLine));
    Platform::Pc::SetStopLine(line);
}

void ReportUnwiredPort() {
    std::string reason;
    if (Drop.Path.Empty() || Platform::Pc::SerialPortWired(Session.ComPort, reason)) return;
    std::string port = Drop.PortText.Empty() ? "no port" : "COM" + Drop.PortText.Str();
    std::string path = Platform::Dos::HostPath(Drop.Path);
    char line[768];
    snprintf(line, sizeof line, "brimlet: %s line %d names %s, which is not wired: %s",
             path.c_str(), int(Drop.PortLine), port.c_str(), reason.c_str());
    Platform::Pc::SetStopLine(line);
}

// Milliseconds from now until the watchdog's answer can next change, so the
// input loop's idle wait can last until then: the next idle threshold (the
// release, the idle limit, or the hour at which the idle count starts again),
// or the minute at which the time limit is reached. idle counts whole seconds
// of the time of day, so it grows by one when the second field turns over;
// used grows when the minute does.
uint32_t NextChangeMs(int idle, const TimeOfDay &idleNow, int used, const TimeOfDay &usedNow) {
    int next = 3600;
    for (int threshold : {ReleaseAfterSeconds, int(Session.IdleLimit)})
        if (threshold > idle && threshold < next) next = threshold;
    uint32_t ms = uint32_t(next - idle) * 1000 - idleNow.Hundredths * 10u;
    // used runs from 0 to 1439 and wraps at the session's start minute.
    if (Session.TimeLimit < 1440 && used < Session.TimeLimit) {
        uint32_t limitMs = uint32_t(Session.TimeLimit - used) * 60000 - usedNow.Second * 1000u -
                           usedNow.Hundredths * 10u;
        if (limitMs < ms) ms = limitMs;
    }
    return ms;
}

} // namespace

void SendChar(uint8_t b) {
    SerialCall(SerialSend, b);
}

bool CharReady() {
    return (SerialCall(SerialStatus).AH & StatusDataReady) != 0;
}

uint8_t ReceiveChar() {
    return SerialCall(SerialReceive).AL;
}

bool CarrierPresent() {
    return (SerialCall(SerialStatus).AL & StatusCarrier) != 0;
}

void PrintRemote(const ShortStr &s) {
    if (Session.LocalOnly) return;
    for (int i = 0; i < s.Length; i++)
        SendChar(s.Bytes[i]);
}

void Print(const ShortStr &s) {
    for (int i = 0; i < s.Length; i++) {
        if (!Session.LocalOnly) SendChar(s.Bytes[i]);
        AnsiEmu::EmuChar(s.Bytes[i]);
    }
}

void PrintLine(const ShortStr &s) {
    Print(s);
    Print(ShortStr("\r\n"));
}

void SetColour(uint8_t fg, uint8_t bg) {
    Print(AnsiEmu::BuildColourSequence(fg, bg));
}

// The clear is followed by a cursor home: PC and BBS terminals home on the
// clear itself, but xterm-like terminals leave the cursor where it was, and the
// banner that follows relies on starting at row 1, column 1.
void ClearScreen() {
    SendSequence(EscapeBracket() + ShortStr("2J") + EscapeBracket() + ShortStr("H"));
}

void CursorLeft(int16_t n) {
    SendSequence(EscapeBracket() + Platform::Dos::DecimalText(n) + ShortStr("D"));
}

void GotoRowCol(int16_t row, int16_t col) {
    SendSequence(EscapeBracket() + Platform::Dos::DecimalText(row) + ShortStr(";") +
                 Platform::Dos::DecimalText(col) + ShortStr("H"));
}

uint8_t WaitKey() {
    MarkActivity();
    bool taken = false;
    uint8_t key = 0;
    while (!taken) {
        if (TakeRemoteKey(key)) {
            AnsiEmu::EmuChar(key);
            SendChar(key);
            taken = true;
        }
        if (TakeLocalKey(key)) {
            if (!Session.LocalOnly) SendChar(key);
            AnsiEmu::EmuChar(key);
            taken = true;
        }
        CheckSession();
    }
    return key;
}

bool TakeRemoteKey(uint8_t &key) {
    if (Session.LocalOnly || !CharReady()) return false;
    MarkActivity();
    key = ReceiveChar();
    return true;
}

bool TakeLocalKey(uint8_t &key) {
    if (!Platform::Pc::KeyPressed()) return false;
    MarkActivity();
    key = Platform::Pc::ReadKey();
    return true;
}

void MarkActivity() {
    Session.LastActivity = Platform::Pc::GetTimeOfDay();
}

void CheckSession() {
    TimeOfDay now = Platform::Pc::GetTimeOfDay();
    TimeOfDay first = now;

    // Idle seconds within the hour; the hours are ignored.
    int sec = now.Second, min = now.Minute;
    if (sec < Session.LastActivity.Second) {
        sec += 60;
        min = (min == 0) ? 59 : min - 1;
    }
    if (min < Session.LastActivity.Minute) min += 60;
    int idle = (min - Session.LastActivity.Minute) * 60 + (sec - Session.LastActivity.Second);

    if (idle >= ReleaseAfterSeconds) TimeSlice::ReleaseTimeSlice();
    if (idle >= Session.IdleLimit) EndProgram();
    if (!Session.LocalOnly && !CarrierPresent()) {
        ReportUnwiredPort();
        EndProgram();
    }

    now = Platform::Pc::GetTimeOfDay();
    int startMinutes = Session.SessionStart.Hour * 60 + Session.SessionStart.Minute;
    int nowMinutes = now.Hour * 60 + now.Minute;
    int used = nowMinutes - startMinutes;
    if (nowMinutes < startMinutes) used += 1440;
    if (uint16_t(used) >= Session.TimeLimit) {
        if (Session.TimeLimit == 0) ReportNoTime();
        EndProgram();
    }

    // Nothing can change the answer before then but input, which ends the
    // idle wait by itself.
    Platform::Pc::SetIdleWaitLimit(NextChangeMs(idle, first, used, now));
}

} // namespace DoorIO
