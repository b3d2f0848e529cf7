// Time: the time of day, delays, and the program's own timeline.
#pragma once
#include <cstdint>

namespace Platform {

struct TimeOfDay {
    uint16_t Hour = 0, Minute = 0, Second = 0, Hundredths = 0;
};

TimeOfDay GetTimeOfDay();

// The calendar date with the time of day, local time (INT 21h functions 2Ah
// and 2Ch). A machine without a calendar says 1 January 1980, DOS's first day.
struct DateAndTime {
    uint16_t Year = 1980;
    uint8_t Month = 1, Day = 1; // 1-12, 1-31
    uint8_t Hour = 0, Minute = 0, Second = 0;
};
DateAndTime GetDateAndTime();
// Waits ms milliseconds (the display is flushed first).
void Delay(uint16_t ms);
// Milliseconds of the program's own timeline: it advances by exactly the
// length of every Delay, and by real waiting for input. Speaker recordings
// are laid out on it.
uint64_t ProgramTimeMs();
// How many Delays have run: a key test between two delays (the music player's)
// is not a polling loop and must not wait.
uint64_t DelayCount();
// A new machine: its timeline and its count of delays start at 0, with no
// wake-up time set and no input taken.
void ResetTimeline();
// Waits up to ms for input on the keyboard or a serial port (the idle wait of
// polling loops and INT 28h). The serial lines are flushed first.
void WaitForInput(int ms);

// The idle wait's limit. A polling loop that knows when its own checks will
// next give another answer (the door's watchdog) says so here, ms from now;
// until then an idle wait may last as long as no input comes, instead of
// waking to poll. The moment is forgotten once it has passed or input has
// been handed to the program.
void SetWakeAfter(uint32_t ms);
// How long an idle wait may last now: up to the moment set by SetWakeAfter
// (0 once it has passed), else fallbackMs.
int IdleWaitMs(int fallbackMs);
// A byte from a line or a key has been handed to the program: the moment set
// before is forgotten (it was computed for a program that had nothing to do),
// and the key test of the same polling pass does not wait.
void NoteInputTaken();
// True once after NoteInputTaken.
bool TakeInputNote();

} // namespace Platform
