// DoorIO: the door console (caller and local screen together), the session
// watchdog, the line editor, the drop file and the status bar.
#pragma once
#include "platform/dos/shortstr.h"
#include "platform/pc/clock.h"
#include <cstdint>

namespace DoorIO {

using Platform::ShortStr;
using Platform::TimeOfDay;

struct SessionState {
    bool LocalOnly;
    int16_t ComPort;
    uint16_t TimeLimit;
    int16_t IdleLimit;
    TimeOfDay SessionStart;
    TimeOfDay LastActivity;
};
extern SessionState Session;

// Drop-file values kept by the module.
struct DropInfo {
    ShortStr BbsName, SysopFirstName, SysopLastName, PortText, SpeedText;
    ShortStr CallerFirstName, CallerLastName, CallerCity, TimeLeftText;
    int16_t SecurityLevel;
    ShortStr LogFileName;
    uint8_t LogFlag;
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

ShortStr EditLine(int16_t maxLen, const ShortStr &prefill);

// Start-up and drop file.
void InitDoorIO();
void ReadDropFile(const ShortStr &path);
// Integer value of a text: leading blanks, optional sign, digits; else 0; low 16 bits.
int16_t IntegerValue(const ShortStr &s);

} // namespace DoorIO
