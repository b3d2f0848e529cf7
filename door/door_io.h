// DoorIO: the door console (caller and local screen together), the session
// watchdog, the line editor, the drop file and the status bar.
#pragma once
#include "platform/dos/shortstr.h"
#include "platform/pc/clock.h"
#include <cstdint>

namespace DoorIO {

using Platform::Dos::ShortStr;
using Platform::Pc::TimeOfDay;

struct SessionState {
    bool LocalOnly;
    int16_t ComPort;
    uint16_t TimeLimit;
    int16_t IdleLimit;
    TimeOfDay SessionStart;
    TimeOfDay LastActivity;
};
extern SessionState Session;

// The drop files this door reads; None: a name that is none of them.
enum class DropKind : uint8_t { None, Dorinfo, Door32, DoorSys };

// The drop file's values that the module keeps as the file gives them (in
// the terms of DORINFO1.DEF, the caller's name in two parts), and where they
// came from, for the sysop's reports: the file, its kind, the lines that hold
// the port and the time left. One record of them is read (DropRecord) and
// kept (DropInfo).
struct DropValues {
    ShortStr BbsName, SysopFirstName, SysopLastName;
    ShortStr PortText; // the port number whole: "0" local, "1", "12"; empty: none given
    ShortStr CallerFirstName, CallerLastName, CallerCity, TimeLeftText;
    ShortStr Path;
    DropKind Kind = DropKind::None;
    uint8_t PortLine = 0, TimeLine = 0; // the lines that hold the port and the time left
    int Descriptor = -1;                // DOOR32.SYS comm type 0 or 2: the handle it gives; else -1
};

// Drop-file values kept by the module: those above, and those it makes of
// the file's texts.
struct DropInfo : DropValues {
    ShortStr SpeedText;
    int16_t SecurityLevel = 0;
    ShortStr LogFileName;
    uint8_t LogFlag = 0;
};
extern DropInfo Drop;

// Serial channel: one INT 14h call each.
void SendChar(uint8_t b);
bool CharReady();
uint8_t ReceiveChar();
bool CarrierPresent();

// Output to both channels.
void PrintRemote(const ShortStr &s);
void Print(const ShortStr &s);
void PrintLine(const ShortStr &s);
void SetColour(uint8_t fg, uint8_t bg);
void ClearScreen();
void CursorLeft(int16_t n);
void GotoRowCol(int16_t row, int16_t col);

// Input and watchdog.
uint8_t WaitKey();
void MarkActivity();
void CheckSession();
// The two sides of one pass of an input loop, taken in this order (remote
// first), each handled before the next is asked, then CheckSession: the
// caller's byte, unless the session is local, and the sysop's key. Each
// marks activity when it takes one.
bool TakeRemoteKey(uint8_t &key);
bool TakeLocalKey(uint8_t &key);

ShortStr EditLine(int16_t maxLen, const ShortStr &prefill);

// Start-up and drop file.
void InitDoorIO();
void ReadDropFile(const ShortStr &path);

// The kind a drop file's name says (case ignored).
DropKind DropKindOf(const ShortStr &path);
// The drop file argument 1 names: a folder (DORINFO1.DEF first, then
// DORINFO<n>.DEF, DOOR32.SYS, DOOR.SYS) or the file itself. False with the
// sysop's one-line reason in why when there is none.
bool FindDropFile(const ShortStr &arg, ShortStr &path, char *why, int whySize);

// One drop file's values, whichever kind the BBS wrote, in the terms of
// DORINFO1.DEF: texts as the file holds them, the caller's name in two parts.
struct DropRecord : DropValues {
    ShortStr PortLineText; // DORINFO1.DEF line 4 ("COM1"); other kinds: COM and the port
    ShortStr SpeedLine, Line6, Graphics, SecurityText;
    // DOOR32.SYS comm type 0: "local", which Linux BBSes write for callers on
    // a pty or socket as well, so a caller's line that is there wins over it.
    bool LocalClaimOnly = false;
    bool DoorSysLong = false, DoorSysPassword = false; // the DOOR.SYS layout found
};
// Reads the drop file at path (any kind, lines ended by CR LF, CR or LF) in
// one opening, through its kind's table of lines. opened says whether the
// file opened. The DOS error number, 0 on success, or DropLayoutUnknown with
// the reason in why when the file is not laid out as its name says.
constexpr int DropLayoutUnknown = -1;
int ReadDropRecord(const ShortStr &path, DropRecord &rec, bool &opened, char *why, int whySize);
// What ReadDropFile does with the file it reads, for a record already read
// (ReadDropRecord's record, whether the file opened and its error number).
void UseDropRecord(const ShortStr &path, const DropRecord &rec, bool opened, int error);
// Integer value of a text: leading blanks, optional sign, digits; else 0; low 16 bits.
int16_t IntegerValue(const ShortStr &s);

} // namespace DoorIO
